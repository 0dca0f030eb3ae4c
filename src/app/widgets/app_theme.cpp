/*
 * Builds the application's look and installs it. Each text role maps through one table to size,
 * weight, spacing and a muted flag, from which both the font and the colour of a label are taken.
 * The theme is assembled as a value holding palette, font and style sheet, and a separate step
 * applies it to the application. Resolving font families queries Qt's font database, so the
 * QApplication must exist before a font or the theme is built.
 */
#include "app/widgets/app_theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Size and letter spacing are in pixels; muted selects the grey text colour instead of the dark
// one.
struct RoleStyle {
  double size;
  QFont::Weight weight;
  double letterSpacing;
  bool muted;
};

RoleStyle roleStyle(TextRole role) {
  switch (role) {
    case TextRole::headlineLarge:
      return {26, QFont::Medium, -0.5, false};
    case TextRole::headlineMedium:
      return {22, QFont::Medium, -0.4, false};
    case TextRole::titleLarge:
      return {18, QFont::Medium, 0, false};
    case TextRole::titleMedium:
      return {15, QFont::Medium, 0, false};
    case TextRole::bodyLarge:
      return {15, QFont::Normal, 0, false};
    case TextRole::bodyMedium:
      return {14, QFont::Normal, 0, true};
    case TextRole::bodySmall:
      return {12, QFont::Normal, 0, true};
  }
  // Reached only for a value outside the cases above; it matches bodyMedium except that the text
  // is dark.
  return {14, QFont::Normal, 0, false};
}

QString hex(const QColor& color) {
  // Gives "#rrggbb", which style sheets accept. Alpha is dropped, so a translucent colour would
  // come out opaque.
  return color.name(QColor::HexRgb);
}

}  // namespace

QStringList appFontFamilies() {
  // The system's own sans-serif family serves Latin text (its punctuation stays narrow); Chinese text falls
  // through to the first of the Chinese families the system has (on Linux the packaged Noto Sans CJK SC).
  // The resolved family, not a generic alias such as "Sans Serif", which a family list skips.
  QStringList families{QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family()};
  // One family each for macOS, Windows and Linux, placed after the system family because order
  // sets the priority.
  families << QStringLiteral("PingFang SC") << QStringLiteral("Microsoft YaHei")
           << QStringLiteral("Noto Sans CJK SC");
  return families;
}

QFont textRoleFont(TextRole role) {
  RoleStyle style = roleStyle(role);
  QFont font;
  font.setFamilies(appFontFamilies());
  // Qt takes whole pixels here, so a fractional size in the table would be cut down.
  font.setPixelSize(static_cast<int>(style.size));
  font.setWeight(style.weight);
  if (style.letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing);
  return font;
}

QColor textRoleColor(TextRole role) {
  return roleStyle(role).muted ? colors::kMutedGrey : colors::kDarkText;
}

// Starts from the label's own palette so that its other colours survive. WindowText is the role a
// QLabel draws its text with by default, and setting it without a group covers the disabled state
// too, so a disabled label keeps the role colour.
void applyTextRole(QLabel& label, TextRole role) {
  label.setFont(textRoleFont(role));
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, textRoleColor(role));
  label.setPalette(palette);
}

AppTheme buildAppTheme() {
  AppTheme theme;
  QPalette& p = theme.palette;
  p.setColor(QPalette::Window, colors::kPageGround);
  p.setColor(QPalette::WindowText, colors::kDarkText);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, colors::kSelectedGround);
  p.setColor(QPalette::Text, colors::kDarkText);
  p.setColor(QPalette::Button, Qt::white);
  p.setColor(QPalette::ButtonText, colors::kDarkText);
  p.setColor(QPalette::Highlight, colors::kAccent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, colors::kMutedGrey);
  p.setColor(QPalette::ToolTipBase, colors::kDarkText);
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::Link, colors::kAccent);
  // These must follow the calls above: setColor without a group writes all groups, and would
  // overwrite the disabled greys if it ran later.
  p.setColor(QPalette::Disabled, QPalette::Text, colors::kMutedGrey);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, colors::kMutedGrey);
  p.setColor(QPalette::Disabled, QPalette::WindowText, colors::kMutedGrey);

  theme.font.setFamilies(appFontFamilies());
  theme.font.setPixelSize(14);

  const QString accent = hex(colors::kAccent);
  const QString border = hex(colors::kLightBorder);
  const QString dark = hex(colors::kDarkText);
  const QString page = hex(colors::kPageGround);
  const QString red = hex(colors::kErrorRed);
  // Placeholders follow the argument order at the end: %1 accent, %2 border, %3 dark text, %4 page
  // ground, %5 red. The rules in brackets match dynamic properties set on the widgets, and #page
  // matches an object name. The disabled rule is as specific as the variant rules, so its place
  // after them is what lets its grey text replace their white.
  theme.styleSheet = QStringLiteral(
                         "QWidget#page { background: %4; }"
                         "QFrame[card=\"true\"] { background: white; border: none; border-radius: 16px; }"
                         "QDialog { background: white; border-radius: 18px; }"
                         "QPushButton { min-height: 40px; padding: 0 16px; border-radius: 10px;"
                         " font-weight: 500; color: %3; background: white; border: 1px solid %2; }"
                         "QPushButton:focus { border: 2px solid %1; }"
                         "QPushButton[variant=\"filled\"] { background: %1; color: white; border: none; }"
                         "QPushButton[variant=\"filled\"]:focus { border: 2px solid %3; }"
                         "QPushButton[variant=\"danger\"] { background: %5; color: white; border: none; }"
                         "QPushButton[variant=\"danger\"]:focus { border: 2px solid %3; }"
                         "QPushButton:disabled { color: #A0A6AE; }"
                         "QLineEdit { background: white; border: 1px solid %2; border-radius: 6px;"
                         " padding: 8px; }"
                         "QLineEdit:focus { border: 1.5px solid %1; }"
                         "QFrame[divider=\"true\"] { background: %2; max-height: 1px; min-height: 1px; }")
                         .arg(accent, border, dark, page, red);
  return theme;
}

// Where a style sheet rule and the palette both cover a widget, the rule wins; the palette colours
// what the sheet leaves out.
void applyAppTheme(QApplication& application) {
  AppTheme theme = buildAppTheme();
  QApplication::setPalette(theme.palette);
  QApplication::setFont(theme.font);
  application.setStyleSheet(theme.styleSheet);
}

}  // namespace marrobel::screens
