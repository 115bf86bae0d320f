#pragma once
// The permissions screen's logic: the two permissions hosting needs, a
// request for each, their settings panes, and the hand-over to the shell as
// soon as both are granted. (Linux has neither permission to ask for: the
// native library reports both granted, so the screen passes straight on.)
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "core/host_api.hpp"
#include "core/timers.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

// "손쉬운 사용" up to macOS 26, "기기 제어 및 데이터 접근" from 27 on; read from
// the first run of digits followed by ".".
QString accessibilityPermissionName(const QString& osVersion);

inline const QString kScreenRecordingPane =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
inline const QString kAccessibilityPane =
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");

class PermissionsModel : public QObject, public std::enable_shared_from_this<PermissionsModel> {
  Q_OBJECT
  Q_PROPERTY(bool screenRecording READ screenRecording NOTIFY changed)
  Q_PROPERTY(bool accessibility READ accessibility NOTIFY changed)
  Q_PROPERTY(bool requesting READ requesting NOTIFY changed)
  Q_PROPERTY(QString accessibilityName READ accessibilityName CONSTANT)
  Q_PROPERTY(QString mainButton READ mainButton NOTIFY changed)

 public:
  using OpenUrl = std::function<core::Task<>(QUrl)>;
  static std::shared_ptr<PermissionsModel> create(core::HostApi& api, core::Timers& timers, OpenUrl openUrl,
                                                  QString osVersion, std::function<void()> onGranted);

  bool screenRecording() const { return status_ && status_->screen_recording; }
  bool accessibility() const { return status_ && status_->accessibility; }
  bool requesting() const { return requesting_; }
  QString accessibilityName() const { return accessibilityName_; }
  // "호스트 시작", "확인 중…" or "권한 다시 확인".
  QString mainButton() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void requestScreenRecording();
  Q_INVOKABLE void requestAccessibility();
  Q_INVOKABLE void openScreenRecordingSettings();
  Q_INVOKABLE void openAccessibilitySettings();
  Q_INVOKABLE void mainButtonPressed();

 signals:
  void changed();

 private:
  PermissionsModel(core::HostApi& api, core::Timers& timers, OpenUrl openUrl, QString osVersion,
                   std::function<void()> onGranted);
  core::Task<> request(bool screen);
  core::Task<> openPane(QString url);

  core::HostApi& api_;
  core::Timers& timers_;
  OpenUrl openUrl_;
  QString accessibilityName_;
  std::function<void()> onGranted_;
  std::optional<qb::PermissionStatusDto> status_;
  bool requesting_ = false;
};

}  // namespace quillmere_host::features
