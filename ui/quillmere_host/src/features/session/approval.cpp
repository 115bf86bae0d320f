/*
 * Shows the approval dialog for one session request at a time and turns the user's button into the
 * answer sent back to the native library. The controller subscribes once to the request stream and
 * runs each request as a detached coroutine. That coroutine suspends in ApprovalPrompt::ask on a
 * Deferred, which allow, deny or dismiss resolve through finish.
 */
#include "features/session/approval.hpp"

#include "core/debug_log.hpp"

namespace quillmere_host::features {

using core::Task;

// The comparison ignores case, so "IOS" gives " (iOS)". An unknown platform keeps its received
// spelling: "tvOS" gives " (tvOS)".
QString platformLabel(const std::optional<std::string>& platform) {
  if (!platform || platform->empty()) return {};
  const QString received = QString::fromStdString(*platform);
  const QString lower = received.toLower();
  if (lower == QStringLiteral("ios")) return QStringLiteral(" (iOS)");
  if (lower == QStringLiteral("android")) return QStringLiteral(" (Android)");
  if (lower == QStringLiteral("macos")) return QStringLiteral(" (macOS)");
  if (lower == QStringLiteral("windows")) return QStringLiteral(" (Windows)");
  if (lower == QStringLiteral("linux")) return QStringLiteral(" (Linux)");
  return QStringLiteral(" (") + received + QStringLiteral(")");
}

Task<std::optional<bool>> ApprovalPrompt::ask(const qb::SessionRequestEventDto& request) {
  // A dialog that is still open is closed first with no answer, so its waiting ask resumes with
  // none instead of staying suspended.
  finish(std::nullopt);
  device_ = QString::fromStdString(request.display_name) + platformLabel(request.platform);
  const core::Deferred<std::optional<bool>> answer;
  answer_ = answer;
  emit changed();
  co_return co_await answer;
}

void ApprovalPrompt::finish(std::optional<bool> answer) {
  // The Deferred is taken out before it is resolved. This makes a second finish a no-op, and
  // isOpen already reads false when changed is emitted.
  auto pending = std::exchange(answer_, std::nullopt);
  if (!pending) return;
  emit changed();
  pending->resolve(answer);
}

void SessionApprovalController::startListening() {
  if (subscription_) return;
  // The stream's handler holds only a weak pointer, so the subscription does not keep the
  // controller alive. Once the controller is gone, incoming requests do nothing.
  std::weak_ptr<SessionApprovalController> weak = shared_from_this();
  subscription_ = api_.sessionRequestStream(
      {[weak](const qb::SessionRequestEventDto& request) {
         if (auto self = weak.lock()) core::detach(self->onSessionRequest(request));
       },
       [](const core::BridgeFailure& error) {
         core::debug_line(QStringLiteral("session request stream error: ") + core::failure_text(error));
       }});
}

void SessionApprovalController::dispose() {
  if (subscription_) subscription_->cancel();
  subscription_.reset();
}

Task<> SessionApprovalController::onSessionRequest(qb::SessionRequestEventDto request) {
  auto self = shared_from_this();
  if (activeRequestId_) {
    co_await respond(request.request_id, false);
    co_return;
  }
  activeRequestId_ = request.request_id;
  window_.show();
  window_.focus();
  if (!prompt_.attached()) {
    co_await respond(request.request_id, false);
    activeRequestId_.reset();
    co_return;
  }
  const auto answer = co_await prompt_.ask(request);
  // Only an allowed answer compares equal to true; a deny and a dismissal (none) both send false
  // and hide the window.
  const bool allowed = answer == true;
  co_await respond(request.request_id, allowed);
  activeRequestId_.reset();
  if (!allowed) window_.hide();
}

Task<> SessionApprovalController::respond(std::string requestId, bool approved) {
  auto self = shared_from_this();
  const auto sent = co_await api_.respondSessionRequest(std::move(requestId), approved, url_.toStdString());
  if (!sent) core::debug_line(QStringLiteral("respondSessionRequest failed: ") + core::failure_text(sent.error()));
}

}  // namespace quillmere_host::features
