/*
 * Builds the curtain shown on each screen: a full-screen window that takes no input or focus,
 * holding a painted padlock, a title, a subtitle naming the viewer and a hint line in one centred
 * column. The constructor lays out the column once and then calls cover, which the owner can call
 * again to move the curtain to another screen. set_peer_name rewrites only the subtitle. Each show
 * tags the native X window with the _QUILLMERE_CURTAIN property.
 */
#include "privacy_curtain.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <xcb/xcb.h>

namespace quillmere_shell {
namespace {

// Colours are RGB fractions from 0 to 1: the background fills the window and the tint paints the
// padlock.
const QColor kBackground = QColor::fromRgbF(0.02f, 0.035f, 0.067f);
const QColor kLockTint = QColor::fromRgbF(0.953f, 0.796f, 0.49f);

// A filled padlock, drawn so the curtain needs no icon theme.
class LockSymbol : public QWidget {
 public:
  explicit LockSymbol(QWidget* parent) : QWidget(parent) {
    setFixedSize(54, 54);
    setAccessibleName(QStringLiteral("잠금"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen shackle(kLockTint, 6);
    p.setPen(shackle);
    // Qt arc angles are in sixteenths of a degree, so 0 to 180*16 draws the upper half of the
    // ellipse spanning x 15..39, whose ends sit at y 18. The two legs carry the shackle from there
    // to y 26, into the body at y 24..52.
    p.drawArc(QRectF(15, 4, 24, 28), 0, 180 * 16);
    p.drawLine(QPointF(15, 18), QPointF(15, 26));
    p.drawLine(QPointF(39, 18), QPointF(39, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(kLockTint);
    p.drawRoundedRect(QRectF(8, 24, 38, 28), 5, 5);
  }
};

// The opacity becomes the alpha of the white text colour: 1.0 for the title, 0.78 for the subtitle
// and 0.52 for the hint.
QLabel* label(const QString& text, int pixel_size, QFont::Weight weight, double opacity, QWidget* parent) {
  auto* l = new QLabel(parent);
  // The subtitle carries the viewer's name, which its owner chose: always
  // text, never markup that could draw a fake prompt or load a file.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  QFont font = l->font();
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  l->setFont(font);
  QPalette palette = l->palette();
  QColor white(Qt::white);
  white.setAlphaF(static_cast<float>(opacity));
  palette.setColor(QPalette::WindowText, white);
  l->setPalette(palette);
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  return l;
}

}  // namespace

PrivacyCurtainWindow::PrivacyCurtainWindow(QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus) {
  // With these attributes, showing the curtain neither activates it nor hands it X input focus,
  // which matches the window flags above.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);
  setWindowTitle(QStringLiteral("Quillmere 원격 제어 중"));

  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  // The stretches above and below centre the column vertically.
  column->addStretch();
  auto* symbol = new LockSymbol(this);
  column->addWidget(symbol, 0, Qt::AlignHCenter);
  column->addSpacing(20);
  column->addWidget(label(QStringLiteral("Quillmere 원격 제어 중"), 28, QFont::Bold, 1.0, this));
  column->addSpacing(14);
  // The subtitle starts without a name until set_peer_name supplies one.
  subtitle_ = label(subtitle_for({}), 16, QFont::Medium, 0.78, this);
  column->addWidget(subtitle_);
  column->addSpacing(24);
  column->addWidget(
      label(QStringLiteral("원격 연결이 종료되면 원래 화면으로 자동 복귀합니다 · 이 Mac에서 직접 해제: ⌃⌥⌘L"), 13,
            QFont::Normal, 0.52, this));
  column->addStretch();
  cover(screen);
}

void PrivacyCurtainWindow::cover(QScreen* screen) {
  setScreen(screen);
  // The window takes the screen's full geometry. Only the side margins are set, because the
  // stretches handle top and bottom.
  setGeometry(screen->geometry());
  // The text column stays 32 pixels clear of either edge.
  const int margin = 32;
  layout()->setContentsMargins(margin, 0, margin, 0);
}

void PrivacyCurtainWindow::set_peer_name(const QString& name) { subtitle_->setText(subtitle_for(name)); }

QString PrivacyCurtainWindow::subtitle_for(const QString& peer_name) {
  // Trimming means a name made only of spaces counts as none. For example, "  desk-1 " becomes
  // "desk-1" followed by the suffix and the protected text.
  const QString name = peer_name.trimmed();
  const QString protected_text = QStringLiteral("화면이 잠금 모드로 보호되고 있습니다");
  if (name.isEmpty()) return protected_text;
  return name + QStringLiteral("에서 연결됨 · ") + protected_text;
}

void PrivacyCurtainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Without an X11 connection the property is not set.
  if (!x11) return;
  xcb_connection_t* c = x11->connection();
  const char name[] = "_QUILLMERE_CURTAIN";
  // only_if_exists is 0, so the server creates the atom if it is missing. sizeof name - 1 leaves
  // the terminating NUL out.
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  if (!atom) return;
  const std::uint32_t one = 1;
  // The property is one 32-bit CARDINAL with the value 1, replaced on every show.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(winId()), atom->atom, XCB_ATOM_CARDINAL, 32,
                      1, &one);
  xcb_flush(c);
  std::free(atom);
}

}  // namespace quillmere_shell
