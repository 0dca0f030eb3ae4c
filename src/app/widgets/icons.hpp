#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The program's own small icon set, drawn as vector paths on a 24-unit grid.
enum class AppIcon {
  homeOutlined,
  homeFilled,
  swapVert,
  swapVertCircle,
  devicesOutlined,
  devicesFilled,
  settingsOutlined,
  settingsFilled,
  arrowUpward,
  arrowDownward,
  deleteOutlined,
  moreVert,
  arrowBack,
};

QPixmap iconPixmap(AppIcon icon, const QColor& color, int size = 24, qreal devicePixelRatio = 1.0);
QIcon appIcon(AppIcon icon, const QColor& color, int size = 24);
// The brand mark: a rounded accent square with two opposed arrows.
QPixmap brandMarkPixmap(int size, qreal devicePixelRatio = 1.0);

}  // namespace marrobel::screens
