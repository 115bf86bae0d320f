/*
 * Paints the app mark with QPainter for a QQuickPaintedItem and registers the item with QML. All
 * drawing uses the fixed design box's coordinates, scaled uniformly by the item's width. The size
 * property sets the implicit width and a height that keeps the box's proportions. The dimmed
 * property switches the accent colour and the glows, then requests a repaint.
 */
#include "mark_item.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <QtQml>

namespace quillmere_ui {

namespace {
constexpr qreal kDesignWidth = 824;
constexpr qreal kDesignHeight = 724;

// Alternates outer and inner radius over 2 × points vertices, each pi/points apart, starting
// straight up at -pi/2. With 7 points that gives 14 vertices about 25.7° apart.
QPainterPath star(QPointF centre, qreal outer, qreal inner, int points) {
  QPainterPath path;
  for (int i = 0; i < points * 2; ++i) {
    const qreal radius = i % 2 == 0 ? outer : inner;
    const qreal angle = -M_PI / 2 + i * M_PI / points;
    const QPointF p(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
    if (i == 0) {
      path.moveTo(p);
    } else {
      path.lineTo(p);
    }
  }
  path.closeSubpath();
  return path;
}
}  // namespace

MarkItem::MarkItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // Applies the default of 168 at construction, giving an implicit height of 168 × 724 / 824 ≈
  // 147.6.
  setMarkSize(size_);
}

void MarkItem::setMarkSize(qreal size) {
  size_ = size;
  setImplicitWidth(size);
  setImplicitHeight(size * kDesignHeight / kDesignWidth);
  // Emits even when the size is unchanged, and does not request a repaint itself.
  emit sizeChanged();
}

void MarkItem::setDimmed(bool dimmed) {
  if (dimmed_ == dimmed) return;
  dimmed_ = dimmed;
  emit dimmedChanged();
  update();  // the only change that repaints
}

void MarkItem::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  // Width alone sets both scale factors, so the drawing keeps its proportions whatever the item's
  // height.
  const qreal scale = width() / kDesignWidth;
  p->scale(scale, scale);

  const QColor gold(0xD4, 0xAF, 0x5F);
  const QColor silver(0xC8, 0xCC, 0xDC);
  const QColor accent = dimmed_ ? silver : gold;

  // Frame glow.
  const QRectF screen(72, 40, 680, 470);
  QColor glow(0x9A, 0xA4, 0xD6, dimmed_ ? 40 : 90);
  p->setPen(QPen(glow, 26));
  p->setBrush(Qt::NoBrush);
  p->drawRoundedRect(screen, 48, 48);

  // Monitor body and light frame.
  p->setPen(QPen(QColor(0xE6, 0xE9, 0xF5), 14));
  p->setBrush(QColor(0x12, 0x16, 0x3F));
  p->drawRoundedRect(screen, 48, 48);

  // Stand and base.
  p->setPen(Qt::NoPen);
  p->setBrush(QColor(0xE6, 0xE9, 0xF5));
  QPainterPath stand;
  stand.moveTo(360, 517);
  stand.lineTo(464, 517);
  stand.lineTo(488, 640);
  stand.lineTo(336, 640);
  stand.closeSubpath();
  p->drawPath(stand);
  p->drawRoundedRect(QRectF(232, 636, 360, 40), 20, 20);

  // Gold glow behind moon and star.
  const QPointF moonCentre(400, 275);
  if (!dimmed_) {
    QRadialGradient halo(moonCentre, 230);
    halo.setColorAt(0, QColor(0xD4, 0xAF, 0x5F, 110));
    halo.setColorAt(1, QColor(0xD4, 0xAF, 0x5F, 0));
    p->setBrush(halo);
    p->drawEllipse(moonCentre, 230, 230);
  }

  // Crescent moon: a disc with a smaller disc cut away.
  QPainterPath disc;
  disc.addEllipse(moonCentre, 140, 140);
  QPainterPath bite;
  // The bite sits up and to the right of the disc, which leaves the crescent's horns facing the
  // star. The accent brush also fills the star below.
  bite.addEllipse(moonCentre + QPointF(70, -50), 125, 125);
  p->setBrush(accent);
  p->drawPath(disc.subtracted(bite));

  // The seven-pointed star.
  p->drawPath(star(QPointF(560, 200), 52, 22, 7));
}

void register_kit_types() { qmlRegisterType<MarkItem>("Quillmere.Kit.Native", 1, 0, "QuillmereMark"); }

}  // namespace quillmere_ui
