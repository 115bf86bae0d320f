/*
 * Holds the permission status read from HostApi and turns the screen's buttons into requests,
 * settings-pane openings and re-checks. Requests and pane openings run as detached tasks that wait
 * a fixed delay and then call refresh. refresh rereads the status and calls onGranted_ whenever
 * both permissions are reported granted.
 */
#include "features/permissions/permissions.hpp"

#include <QRegularExpression>

namespace quillmere_host::features {

using core::Task;

QString accessibilityPermissionName(const QString& osVersion) {
  static const QRegularExpression kMajor(QStringLiteral("(\\d+)\\."));
  const auto match = kMajor.match(osVersion);
  bool ok = false;
  // Example: "26.4" captures 26 and "27.0" captures 27. A string with no digits followed by "."
  // reads as 0 and gets the older name.
  const auto major = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
  return ok && major >= 27 ? QStringLiteral("기기 제어 및 데이터 접근") : QStringLiteral("손쉬운 사용");
}

std::shared_ptr<PermissionsModel> PermissionsModel::create(core::HostApi& api, core::Timers& timers, OpenUrl openUrl,
                                                           QString osVersion, std::function<void()> onGranted) {
  return std::shared_ptr<PermissionsModel>(
      new PermissionsModel(api, timers, std::move(openUrl), std::move(osVersion), std::move(onGranted)));
}

PermissionsModel::PermissionsModel(core::HostApi& api, core::Timers& timers, OpenUrl openUrl, QString osVersion,
                                   std::function<void()> onGranted)
    : api_(api),
      timers_(timers),
      openUrl_(std::move(openUrl)),
      accessibilityName_(accessibilityPermissionName(osVersion)),
      onGranted_(std::move(onGranted)) {}

QString PermissionsModel::mainButton() const {
  if (screenRecording() && accessibility()) return QStringLiteral("호스트 시작");
  if (requesting_) return QStringLiteral("확인 중…");
  return QStringLiteral("권한 다시 확인");
}

void PermissionsModel::refresh() {
  const auto status = api_.checkPermissions();
  // A failed check clears the status, so both permissions read as not granted.
  status_ = status ? std::optional(*status) : std::nullopt;
  emit changed();
  if (screenRecording() && accessibility()) onGranted_();
}

void PermissionsModel::mainButtonPressed() {
  if (screenRecording() && accessibility()) {
    onGranted_();
  } else if (!requesting_) {
    refresh();
  }
}

void PermissionsModel::requestScreenRecording() { core::detach(request(true)); }
void PermissionsModel::requestAccessibility() { core::detach(request(false)); }
void PermissionsModel::openScreenRecordingSettings() { core::detach(openPane(kScreenRecordingPane)); }
void PermissionsModel::openAccessibilitySettings() { core::detach(openPane(kAccessibilityPane)); }

Task<> PermissionsModel::request(bool screen) {
  auto self = shared_from_this();
  requesting_ = true;
  emit changed();
  // The answer is read back by the refresh; the call's own result says nothing more.
  (void)(screen ? api_.requestScreenRecording() : api_.requestAccessibility());
  // requesting_ stays true for the 500 ms wait, and the main button shows its checking label
  // during that time.
  co_await timers_.sleep(core::milliseconds(500));
  refresh();
  requesting_ = false;
  emit changed();
}

Task<> PermissionsModel::openPane(QString url) {
  auto self = shared_from_this();
  // The pane's task is awaited first, and the 1000 ms wait starts only after it before the
  // re-check.
  co_await openUrl_(QUrl(url));
  co_await timers_.sleep(core::milliseconds(1000));
  refresh();
}

}  // namespace quillmere_host::features
