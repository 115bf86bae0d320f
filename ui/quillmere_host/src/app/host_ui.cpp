/*
 * Builds the host's Qt Quick UI once the native library is bound. create_host_ui applies the
 * window options, binds the library, prepares a QQuickWidget and makes a HostUi that the widget
 * owns. HostUi creates the app shell with factories for the tray and the session-approval
 * controller, then the running, pairing, login and permissions models. It publishes them all as
 * QML context properties, loads the main QML file and starts the shell. Its destructor clears the
 * quit handler, disposes the shell and dialogs, then ends any tasks still suspended.
 */
#include "app/host_ui.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSysInfo>

#include "bridge/core_lib.hpp"
#include "core/coordinator_url.hpp"
#include "core/debug_log.hpp"
#include "legal.hpp"
#include "mark_item.hpp"

namespace quillmere_host::app {

namespace {
const QUrl kPrivacyPolicy(QStringLiteral("https://quillmere.app/privacy"));
const QUrl kTerms(QStringLiteral("https://quillmere.app/terms"));
}  // namespace

// The open is handed to core::detach rather than awaited, so the QML call returns at once.
void LegalModel::openPrivacyPolicy() { core::detach(openUrl_(kPrivacyPolicy)); }
void LegalModel::openTerms() { core::detach(openUrl_(kTerms)); }

// Registers before emitting, so entries() already lists the native notices when the page reacts to
// showRequested.
void LegalModel::showLicences() {
  quillmere_ui::registerCoreThirdPartyLicenses();
  emit showRequested();
}

QVariantList LegalModel::entries() const {
  QVariantList out;
  for (const auto& entry : quillmere_ui::registered_licences()) {
    // A licence naming the packages "a" and "b" becomes one map whose "packages" value is "a, b".
    out.push_back(QVariantMap{{QStringLiteral("packages"), entry.packages.join(QStringLiteral(", "))},
                              {QStringLiteral("text"), entry.text}});
  }
  return out;
}

HostUi::HostUi(HostUiServices services, QQuickWidget& view)
    : QObject(&view), services_(std::move(services)), frame_(services_.window), legal_(services_.openUrl) {
  auto& api = services_.api;
  const QString url = services_.coordinatorUrl;
  // The shell gets factories, not objects, so the tray and approval controller are built only when
  // the shell asks for them.
  shell_ = AppShell::create(ShellServices{
      api, services_.messenger, services_.window, services_.timers, url,
      [this, url](TrayCallbacks callbacks) -> std::shared_ptr<TrayPort> {
        auto tray = std::make_shared<features::TrayController>(
            features::TrayController::Services{services_.api, services_.messenger, services_.window, services_.timers,
                                               trayHost_, url, services_.exit},
            std::move(callbacks));
        // Only a weak reference is kept; the shell's shared pointer decides how long the tray
        // lives, and tray() returns null once it is gone.
        tray_ = tray;
        return tray;
      },
      [this, url]() -> std::shared_ptr<ApprovalPort> {
        return std::make_shared<features::SessionApprovalController>(services_.api, services_.window, prompt_, url);
      }});
  running_ = std::make_unique<features::RunningViewModel>(shell_);
  pairDialog_ = features::PairDialog::create(api, services_.timers, url);
  // The login and permissions callbacks capture only this weak pointer, so they never extend the
  // shell's life and do nothing once it is gone.
  std::weak_ptr<AppShell> weak = shell_;
  login_ = features::LoginModel::create(api, services_.messenger, pairDialog_, url, [weak] {
    if (auto shell = weak.lock()) shell->signedIn();
  });
  permissions_ = features::PermissionsModel::create(
      api, services_.timers, services_.openUrl, QSysInfo::productVersion(), [weak] {
        if (auto shell = weak.lock()) {
          // A grant reported in any other phase is ignored.
          if (shell->phase() == HostPhase::permissions) shell->permissionsGranted();
        }
      });

  // Every context property is set before setSource, so the QML bindings find these names as the
  // root objects are created.
  auto* context = view.rootContext();
  context->setContextProperty(QStringLiteral("shell"), shell_.get());
  context->setContextProperty(QStringLiteral("running"), running_.get());
  context->setContextProperty(QStringLiteral("frame"), &frame_);
  context->setContextProperty(QStringLiteral("legal"), &legal_);
  context->setContextProperty(QStringLiteral("login"), login_.get());
  context->setContextProperty(QStringLiteral("pairDialog"), pairDialog_.get());
  context->setContextProperty(QStringLiteral("permissions"), permissions_.get());
  context->setContextProperty(QStringLiteral("approval"), &prompt_);
  // The executable's quit (a signal) takes the tray's way out; before hosting
  // has a tray, the same steps without it.
  core::setQuitRequestHandler(services_.messenger, [this] {
    // The lambda returns void, so returning the void detach call ends it here and skips the
    // tray-less path.
    if (auto tray = tray_.lock()) return core::detach(tray->quit());
    core::detach(quitWithoutTray());
  });
  view.setSource(QUrl(QStringLiteral("qrc:/quillmere_host/qml/Main.qml")));
  // Load errors are only logged; the shell still starts with whatever did load.
  for (const auto& error : view.errors()) core::debug_line(QStringLiteral("view: ") + error.toString());
  shell_->start();
}

core::Task<> HostUi::quitWithoutTray() {
  // The client is a coroutine local, so it stays alive across the awaited quit.
  core::PrivacyScreenClient privacy(services_.messenger);
  co_await features::quitApp(services_.api, privacy, services_.timers, services_.exit);
}

HostUi::~HostUi() {
  // Cleared first, so a quit request that arrives during teardown no longer reaches this
  // half-destroyed object.
  core::setQuitRequestHandler(services_.messenger, {});
  shell_->dispose();
  // An open dialog's request is answered (denied) before the prompt goes.
  prompt_.dismiss();
  prompt_.detachView();
  pairDialog_->cancel();
  // The UI goes after its event loop has ended: a task still waiting (a
  // timer, a channel's or the native library's answer) would never resume
  // and would keep the shell and the screens' models alive. End them here,
  // so that they go now, with what they hold.
  core::end_dropped_tasks();
}

void prepare_view(QQuickWidget& view) {
  // Kit types are registered once per process, while the import path and view settings are applied
  // to every view passed in.
  static bool registered = false;
  if (!registered) {
    quillmere_ui::register_kit_types();
    registered = true;
  }
  view.engine()->addImportPath(QStringLiteral("qrc:/quillmere_ui/qml"));
  view.setResizeMode(QQuickWidget::SizeRootObjectToView);
  view.setClearColor(QColor(0x07, 0x08, 0x18));
}

QWidget* create_host_ui(quillmere_channels::Messenger& messenger, QWidget* parent) {
  QWidget& window = *parent->window();
  core::apply_window_options(window);
  // On failure the reason is logged and no view or HostUi is created; the caller gets null.
  if (auto bound = bridge::CoreLib::init(); !bound) {
    qCritical().noquote() << "Quillmere Host cannot start: " + QString::fromStdString(bound.error().text());
    return nullptr;
  }
  quillmere_ui::registerCoreThirdPartyLicenses();
  auto* view = new QQuickWidget(parent);
  prepare_view(*view);
  // Owned by the view; lives as long as the window.
  static core::WidgetHostWindow hostWindow(&window);
  // Parented to the view through its QObject base, so the view deletes it.
  new HostUi(HostUiServices{core::bridge_host_api(), messenger, hostWindow, core::event_loop_timers(),
                            core::coordinator_url(),
                            [](QUrl url) -> core::Task<> {
                              // A URL with no handler is only logged; the task completes at once
                              // either way.
                              if (!QDesktopServices::openUrl(url)) {
                                core::debug_line(QStringLiteral("open ") + url.toString() +
                                                 QStringLiteral(" failed: no handler"));
                              }
                              co_return;
                            },
                            [](int code) { QCoreApplication::exit(code); }},
             *view);
  return view;
}

}  // namespace quillmere_host::app
