// A session request pushed by the native library (the fake one, through the
// real bridge) opens the approval dialog; a click on "허용" answers it, and a
// second request while the dialog is open is denied at once.
#include <QVBoxLayout>
#include <dlfcn.h>

#include "app/host_ui.hpp"
#include "app_fakes.hpp"
#include "bridge/core_lib.hpp"
#include "quillmere_bridge/codec.hpp"
#include "ui_support.hpp"

namespace quillmere_host::testing {
namespace {

namespace qb = quillmere_bridge;
using Bytes = std::vector<std::uint8_t>;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtUnderXvfb);

// The fake library's controls, in the copy CoreLib loaded.
struct FakeCore {
  void* handle = nullptr;
  template <class Fn>
  Fn fn(const char* name) {
    if (!handle) handle = dlopen(QM_FAKE_CORE, RTLD_NOW | RTLD_NOLOAD);
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
  template <qb::FunctionName Name, class... A>
  void answer(const A&... values) {
    qb::ByteVector out;
    qb::encode(out, std::uint8_t{0});
    (qb::encode(out, values), ...);
    fn<void (*)(std::int32_t, const std::uint8_t*, std::int32_t)>("fake_core_script")(
        qb::function_id<Name>, out.bytes.data(), static_cast<std::int32_t>(out.bytes.size()));
  }
  template <qb::FunctionName Name>
  Bytes last_arguments() {
    Bytes out(4096);
    const auto n = fn<std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t)>("fake_core_last_arguments")(
        qb::function_id<Name>, out.data(), static_cast<std::int32_t>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // The port the UI gave for the session-request stream.
  std::int64_t session_port() {
    const auto bytes = last_arguments<"session_request_stream">();
    qb::Reader in(bytes);
    std::string port;
    if (!qb::decode(in, port)) return 0;
    return std::stoll(port);
  }
  bool push_request(std::int64_t port, const qb::SessionRequestEventDto& request) {
    qb::ByteVector out;
    qb::encode(out, std::uint8_t{0});
    qb::encode(out, request);
    return fn<bool (*)(std::int64_t, const std::uint8_t*, std::int32_t)>("fake_core_push")(
        port, out.bytes.data(), static_cast<std::int32_t>(out.bytes.size()));
  }
  // The request id and answer of the last respondSessionRequest.
  std::pair<std::string, bool> last_answer() {
    const auto bytes = last_arguments<"respond_session_request">();
    qb::Reader in(bytes);
    std::string id;
    bool approved = false;
    if (!qb::decode(in, id) || !qb::decode(in, approved)) return {};
    return {id, approved};
  }
};

TEST(ApprovalFromTheNativeLibrary, TheDialogAsksAndAClickOnAllowAnswers) {
  ASSERT_TRUE(bridge::CoreLib::init(QStringLiteral(QM_FAKE_CORE)));
  FakeCore fake;
  fake.answer<"is_logged_in">(true);
  fake.answer<"check_permissions">(qb::PermissionStatusDto{true, true});
  fake.answer<"suggested_device_name">(std::string("studio"));
  fake.answer<"start_mesh_background">(std::string("ok"));
  fake.answer<"is_mesh_online">(true);
  fake.answer<"is_viewer_connected">(false);
  fake.answer<"host_status">(qb::HostStatusDto{true, true, false, std::nullopt, "studio", "me@example.com", ""});

  quillmere_channels::Messenger messenger;
  QWidget window;
  core::apply_window_options(window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QQuickWidget(&window);
  app::prepare_view(*view);
  layout->addWidget(view);
  core::WidgetHostWindow hostWindow(&window);
  ManualTimers timers;
  window.show();
  auto* ui = new app::HostUi({core::bridge_host_api(), messenger, hostWindow, timers,
                              QStringLiteral("https://coordinator.test"), [](QUrl) -> core::Task<> { co_return; },
                              [](int) {}},
                             *view);
  ASSERT_TRUE(spin_until([&] { return ui->shell().phase() == app::HostPhase::running && fake.session_port() != 0; }));
  auto key = [&](const char* name) { return find_key(view->rootObject(), QString::fromLatin1(name)); };

  const QRect titleStrip(0, 0, 440, 40);
  const double unshaded = mean_brightness(current_image(window), titleStrip);
  // The requesting device's name is shown as the text it is, markup or not.
  ASSERT_TRUE(fake.push_request(fake.session_port(), {"r1", "device-1", kHostileName, "ios"}));
  ASSERT_TRUE(spin_until([&] { return shown(key("approval-allow")); }));
  EXPECT_EQ(text_of(key("approval-title")), QStringLiteral("연결 요청"));
  EXPECT_EQ(text_of(key("approval-device")).toStdString(), std::string(kHostileName) + " (iOS)");
  QCoreApplication::processEvents();
  screenshot(window, QStringLiteral("approval.png"));
  EXPECT_EQ(red_pixels(window), 0);
  EXPECT_EQ(markup_texts(*view), QStringList());
  EXPECT_EQ(window.size(), QSize(440, 760));
  // A modal dialog: the window behind it is dimmed.
  EXPECT_LT(mean_brightness(current_image(window), titleStrip), unshaded * 0.6);

  ASSERT_TRUE(fake.push_request(fake.session_port(), {"r2", "device-2", "Other", "android"}));
  ASSERT_TRUE(spin_until([&] { return fake.last_answer() == std::pair<std::string, bool>("r2", false); }));
  EXPECT_TRUE(shown(key("approval-allow")));  // the first request's dialog stays

  click(*view, key("approval-allow"));
  ASSERT_TRUE(spin_until([&] { return fake.last_answer() == std::pair<std::string, bool>("r1", true); }));
  ASSERT_TRUE(spin_until([&] { return !ui->approvalPrompt().isOpen(); }));
  EXPECT_TRUE(window.isVisible());  // an approval leaves the window up
  EXPECT_EQ(layout_warnings(), QStringList());
  delete view;
  timers.advance(std::chrono::hours(1));
  drain();
}

}  // namespace
}  // namespace quillmere_host::testing
