#pragma once
// The app mark: a dark-blue monitor with a light frame, stand and base, whose
// screen shows a crescent moon and a seven-pointed star in gold with a soft
// glow; dimmed, moon and star are silver, the frame's glow is weaker and the
// gold glow is gone. Drawn in a design box of 824 × 724 scaled to the item's
// width. QML: `QuillmereMark { size: 168; dimmed: false }`.
#include <QQuickPaintedItem>

namespace quillmere_ui {

class MarkItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(qreal size READ markSize WRITE setMarkSize NOTIFY sizeChanged)
  Q_PROPERTY(bool dimmed READ dimmed WRITE setDimmed NOTIFY dimmedChanged)

 public:
  explicit MarkItem(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  qreal markSize() const { return size_; }
  void setMarkSize(qreal size);
  bool dimmed() const { return dimmed_; }
  void setDimmed(bool dimmed);

 signals:
  void sizeChanged();
  void dimmedChanged();

 private:
  qreal size_ = 168;
  bool dimmed_ = false;
};

// Registers the kit's C++ types with QML under "Quillmere.Kit.Native".
void register_kit_types();

}  // namespace quillmere_ui
