#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The colours whose meaning the screens share.
namespace colors {
inline const QColor kAccent{0x24, 0x6B, 0xDE};
inline const QColor kMutedGrey{0x72, 0x7A, 0x85};
inline const QColor kDarkText{0x23, 0x27, 0x2E};
inline const QColor kOnlineGreen{0x16, 0x8A, 0x55};
inline const QColor kErrorRed{0xD7, 0x44, 0x44};
inline const QColor kLightBorder{0xDF, 0xE3, 0xE8};
inline const QColor kPageGround{0xF8, 0xF9, 0xFB};
inline const QColor kSelectedGround{0xF3, 0xF5, 0xF7};
}  // namespace colors

// The text roles the views use by name.
enum class TextRole {
  headlineLarge,
  headlineMedium,
  titleLarge,
  titleMedium,
  bodyLarge,
  bodyMedium,
  bodySmall
};

// The light theme of the whole application: palette, style sheet and the base font with the fallback list
// that Chinese texts need.
struct AppTheme {
  QPalette palette;
  QString styleSheet;
  QFont font;
};

// The font families in the order they are tried.
QStringList appFontFamilies();
AppTheme buildAppTheme();
// Applies the theme to the application (palette, font and style sheet).
void applyAppTheme(QApplication& application);

// The font and colour of a text role.
QFont textRoleFont(TextRole role);
QColor textRoleColor(TextRole role);
// Gives a label the font, colour and line height of a role (object name "role-…" for the style sheet).
void applyTextRole(QLabel& label, TextRole role);

}  // namespace marrobel::screens
