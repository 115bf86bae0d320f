#pragma once
// Session approval: a viewer's request that the native library could not
// approve on its own reaches the UI on the session-request stream. The
// controller brings the window up, asks the local user in the approval
// dialog and sends the answer back. One dialog at a time: a request that
// arrives while one is open is denied at once, and so is one that arrives
// before the view can show a dialog. Deny and dismissal hide the window
// again; after an approval the shell hides it when the viewer connects.
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "app/hosting_ports.hpp"
#include "core/host_api.hpp"
#include "core/host_window.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

// " (iOS)", " (Android)", " (macOS)", " (Windows)", " (Linux)", any other
// platform as received in " (" and ")", nothing for none or empty.
QString platformLabel(const std::optional<std::string>& platform);

// Where the approval dialog is shown: the view tree attaches itself once it
// can show dialogs. The controller asks; the dialog answers.
class ApprovalPrompt : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString device READ device NOTIFY changed)

 public:
  bool attached() const { return attached_; }
  // Allowed (true), denied (false) or closed without a button (none).
  core::Task<std::optional<bool>> ask(const qb::SessionRequestEventDto& request);

  bool isOpen() const { return answer_.has_value(); }
  QString device() const { return device_; }

  Q_INVOKABLE void attach() { attached_ = true; }
  Q_INVOKABLE void detachView() { attached_ = false; }
  Q_INVOKABLE void allow() { finish(true); }
  Q_INVOKABLE void deny() { finish(false); }
  Q_INVOKABLE void dismiss() { finish(std::nullopt); }

 signals:
  void changed();

 private:
  void finish(std::optional<bool> answer);
  bool attached_ = false;
  QString device_;
  std::optional<core::Deferred<std::optional<bool>>> answer_;
};

class SessionApprovalController final : public app::ApprovalPort,
                                        public std::enable_shared_from_this<SessionApprovalController> {
 public:
  SessionApprovalController(core::HostApi& api, core::HostWindow& window, ApprovalPrompt& prompt,
                            QString coordinatorUrl)
      : api_(api), window_(window), prompt_(prompt), url_(std::move(coordinatorUrl)) {}

  void startListening() override;
  void dispose() override;
  core::Task<> onSessionRequest(qb::SessionRequestEventDto request);
  core::Task<> respond(std::string requestId, bool approved);

 private:
  core::HostApi& api_;
  core::HostWindow& window_;
  ApprovalPrompt& prompt_;
  QString url_;
  std::unique_ptr<core::Subscription> subscription_;
  std::optional<std::string> activeRequestId_;
};

}  // namespace quillmere_host::features
