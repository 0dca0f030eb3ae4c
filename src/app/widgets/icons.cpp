/*
 * Draws the icons and the brand mark as strokes and fills in a 24 by 24 coordinate system and
 * rasterises them to pixmaps of a requested logical size. Both pixmap functions allocate size
 * times devicePixelRatio physical pixels and scale the painter by size / 24, so the drawing code
 * works in grid units alone. drawIcon() picks the shape for an icon, and swapArrows() serves two
 * icons as well as the brand mark.
 */
#include "app/widgets/icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/widgets/app_theme.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Pen width in grid units, so it grows with the icon: 1.8 logical pixels at size 24, 3.6 at size
// 48.
constexpr qreal kStroke = 1.8;

// Two open subpaths, the roof and the walls with the floor, meant for stroking. A fill would close
// each one separately, so homeFilled builds a single closed outline instead.
QPainterPath house() {
  QPainterPath path;
  path.moveTo(3, 11);
  path.lineTo(12, 3.5);
  path.lineTo(21, 11);
  path.moveTo(5.5, 9.5);
  path.lineTo(5.5, 20);
  path.lineTo(18.5, 20);
  path.lineTo(18.5, 9.5);
  return path;
}

// Two vertical arrows, up on the left and down on the right.
QPainterPath swapArrows(qreal scale, QPointF centre) {
  // Offsets count from the centre with y growing downwards: at scale 0.62 around (12, 12), the
  // offset (-3.5, -7) lands on (9.83, 7.66).
  QPainterPath path;
  auto at = [&](qreal x, qreal y) { return centre + QPointF(x, y) * scale; };
  path.moveTo(at(-3.5, 7));
  path.lineTo(at(-3.5, -7));
  path.moveTo(at(-7, -3.5));
  path.lineTo(at(-3.5, -7));
  path.lineTo(at(0, -3.5));
  path.moveTo(at(3.5, -7));
  path.lineTo(at(3.5, 7));
  path.moveTo(at(0, 3.5));
  path.lineTo(at(3.5, 7));
  path.lineTo(at(7, 3.5));
  return path;
}

// Goes round the centre in 16 steps of 22.5 degrees, alternating between radius 9.5 (tooth) and
// 7.5 (gap). Step 0 is a chord from 0 to 22.5 degrees at 9.5, step 1 one from 22.5 to 45 degrees
// at 7.5.
QPainterPath gear(bool withHole) {
  QPainterPath path;
  const QPointF c(12, 12);
  const int teeth = 8;
  for (int i = 0; i < teeth * 2; ++i) {
    qreal angle = M_PI * 2 * i / (teeth * 2);
    qreal next = M_PI * 2 * (i + 1) / (teeth * 2);
    qreal radius = i % 2 == 0 ? 9.5 : 7.5;
    QPointF a = c + QPointF(std::cos(angle), std::sin(angle)) * radius;
    QPointF b = c + QPointF(std::cos(next), std::sin(next)) * radius;
    if (i == 0) path.moveTo(a);
    // Joins the previous chord's end to this chord's start, at the same angle but on the other
    // radius: this is the tooth's flank.
    path.lineTo(a);
    path.lineTo(b);
  }
  path.closeSubpath();
  if (withHole) path.addEllipse(c, 3, 3);
  return path;
}

void drawIcon(QPainter& p, AppIcon icon, const QColor& color) {
  QPen pen(color, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case AppIcon::homeOutlined:
      p.drawPath(house());
      p.drawLine(QPointF(10, 20), QPointF(10, 14.5));
      p.drawLine(QPointF(10, 14.5), QPointF(14, 14.5));
      p.drawLine(QPointF(14, 14.5), QPointF(14, 20));
      break;
    case AppIcon::homeFilled: {
      QPainterPath body;
      body.moveTo(12, 3.5);
      body.lineTo(21, 11);
      body.lineTo(18.5, 11);
      body.lineTo(18.5, 20);
      body.lineTo(14, 20);
      body.lineTo(14, 14.5);
      body.lineTo(10, 14.5);
      body.lineTo(10, 20);
      body.lineTo(5.5, 20);
      body.lineTo(5.5, 11);
      body.lineTo(3, 11);
      body.closeSubpath();
      p.setBrush(color);
      p.drawPath(body);
      break;
    }
    case AppIcon::swapVert:
      p.drawPath(swapArrows(1.0, QPointF(12, 12)));
      break;
    case AppIcon::swapVertCircle:
      p.drawEllipse(QPointF(12, 12), 10, 10);
      // swapArrows() scales the points but not the pen, so the smaller arrows need a thinner
      // stroke set here.
      p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(swapArrows(0.62, QPointF(12, 12)));
      break;
    case AppIcon::devicesOutlined:
    case AppIcon::devicesFilled: {
      bool filled = icon == AppIcon::devicesFilled;
      QRectF screen(2.5, 4.5, 14, 10);
      QRectF phone(16.5, 8.5, 5.5, 11);
      if (filled) {
        p.setBrush(color);
        p.drawRoundedRect(screen, 1.5, 1.5);
        p.drawLine(QPointF(2, 18.5), QPointF(14, 18.5));
        p.setBrush(color);
        // The phone begins at x = 16.5, exactly the screen's right edge; the white outline keeps
        // the two filled shapes apart.
        p.setPen(QPen(Qt::white, 1.2));
        p.drawRoundedRect(phone, 1.2, 1.2);
      } else {
        p.drawRoundedRect(screen, 1.5, 1.5);
        p.drawLine(QPointF(2, 18.5), QPointF(14, 18.5));
        // The opaque white fill hides the part of the screen's border that runs under the phone,
        // so the phone must be drawn after the screen.
        p.setBrush(Qt::white);
        p.drawRoundedRect(phone, 1.2, 1.2);
      }
      break;
    }
    case AppIcon::settingsOutlined:
      p.drawPath(gear(false));
      p.drawEllipse(QPointF(12, 12), 3, 3);
      break;
    case AppIcon::settingsFilled: {
      QPainterPath path = gear(true);
      // Under the odd-even rule the centre circle lies inside two outlines and stays unfilled,
      // which makes the hole.
      path.setFillRule(Qt::OddEvenFill);
      p.setBrush(color);
      p.drawPath(path);
      break;
    }
    case AppIcon::arrowUpward:
      p.drawLine(QPointF(12, 20), QPointF(12, 4.5));
      p.drawLine(QPointF(5.5, 11), QPointF(12, 4.5));
      p.drawLine(QPointF(12, 4.5), QPointF(18.5, 11));
      break;
    case AppIcon::arrowDownward:
      p.drawLine(QPointF(12, 4), QPointF(12, 19.5));
      p.drawLine(QPointF(5.5, 13), QPointF(12, 19.5));
      p.drawLine(QPointF(12, 19.5), QPointF(18.5, 13));
      break;
    case AppIcon::deleteOutlined:
      p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
      p.drawLine(QPointF(9.5, 6.5), QPointF(10, 4));
      p.drawLine(QPointF(10, 4), QPointF(14, 4));
      p.drawLine(QPointF(14, 4), QPointF(14.5, 6.5));
      p.drawRoundedRect(QRectF(6.5, 6.5, 11, 14), 1.5, 1.5);
      p.drawLine(QPointF(10.5, 10.5), QPointF(10.5, 17));
      p.drawLine(QPointF(13.5, 10.5), QPointF(13.5, 17));
      break;
    case AppIcon::moreVert:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (qreal y : {5.5, 12.0, 18.5}) p.drawEllipse(QPointF(12, y), 2, 2);
      break;
    case AppIcon::arrowBack:
      p.drawLine(QPointF(20, 12), QPointF(4.5, 12));
      p.drawLine(QPointF(11, 5.5), QPointF(4.5, 12));
      p.drawLine(QPointF(4.5, 12), QPointF(11, 18.5));
      break;
  }
}

}  // namespace

QPixmap iconPixmap(AppIcon icon, const QColor& color, int size, qreal devicePixelRatio) {
  // Rounding up keeps a fractional size from losing its last row and column: 24 at ratio 1.3 is
  // 31.2, so 32 pixels are allocated.
  QPixmap pixmap(static_cast<int>(std::ceil(size * devicePixelRatio)),
                 static_cast<int>(std::ceil(size * devicePixelRatio)));
  // Must be set before the painter is created, so that the painter works in logical pixels. At
  // size 48 and ratio 2, the scale of 2 below takes grid x = 12 to logical 24, which is physical
  // 48.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap has undefined contents, so it has to be cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  drawIcon(painter, icon, color);
  return pixmap;
}

// Holds renderings for ratios 1 and 2, so a high-density screen gets a sharp pixmap instead of an
// enlarged one.
QIcon appIcon(AppIcon icon, const QColor& color, int size) {
  QIcon result;
  result.addPixmap(iconPixmap(icon, color, size, 1.0));
  result.addPixmap(iconPixmap(icon, color, size, 2.0));
  return result;
}

QPixmap brandMarkPixmap(int size, qreal devicePixelRatio) {
  QPixmap pixmap(static_cast<int>(std::ceil(size * devicePixelRatio)),
                 static_cast<int>(std::ceil(size * devicePixelRatio)));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colors::kAccent);
  painter.drawRoundedRect(QRectF(0, 0, 24, 24), 6, 6);
  painter.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(swapArrows(0.8, QPointF(12, 12)));
  return pixmap;
}

}  // namespace marrobel::screens
