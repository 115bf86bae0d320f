/*
 * Runs the pair-code dialog around open_ and the opening counter shown_. run opens the dialog and
 * waits on a Deferred that close resolves. start fetches a ticket and starts a periodic poll, and
 * check asks whether the code was confirmed. Every asynchronous step records shown_ before waiting
 * and drops its answer if the dialog closed or reopened meanwhile.
 */
#include "features/auth/pair_dialog.hpp"

namespace quillmere_host::features {

using core::Task;

namespace {
constexpr core::milliseconds kPollInterval{2000};
}

std::shared_ptr<PairDialog> PairDialog::create(core::HostApi& api, core::Timers& timers, QString coordinatorUrl) {
  return std::shared_ptr<PairDialog>(new PairDialog(api, timers, std::move(coordinatorUrl)));
}

Task<bool> PairDialog::run(QString deviceName) {
  auto self = shared_from_this();
  // Reopening first closes the previous opening, which resolves that opening's waiting run with
  // false.
  if (open_) close(false);
  deviceName_ = std::move(deviceName);
  open_ = true;
  ++shown_;
  // Copying the Deferred shares its state, so close resolving result_ resumes this wait.
  const core::Deferred<bool> result;
  result_ = result;
  emit changed();
  core::detach(start());
  co_return co_await result;
}

Task<> PairDialog::start() {
  auto self = shared_from_this();
  cancelPoll();
  ticket_.reset();
  errorText_.reset();
  emit changed();
  const auto opening = shown_;
  const auto ticket = co_await api_.pairStart(deviceName_.toStdString(), url_.toStdString());
  if (!open_ || opening != shown_) co_return;
  if (!ticket) {
    errorText_ = QStringLiteral("코드를 받지 못했습니다: ") + core::failure_text(ticket.error());
    emit changed();
    co_return;
  }
  ticket_ = *ticket;
  emit changed();
  std::weak_ptr<PairDialog> weak = self;
  const auto polled = *ticket;
  // The timer holds only a weak reference, so a pending tick does not keep the dialog alive.
  pollTimer_ = timers_.every(kPollInterval, [weak, polled] {
    if (auto dialog = weak.lock()) core::detach(dialog->check(polled));
  });
}

Task<> PairDialog::check(qb::PairTicketDto ticket) {
  auto self = shared_from_this();
  if (checking_) co_return;
  checking_ = true;
  const auto opening = shown_;
  const auto confirmed = co_await api_.pairPoll(ticket.pair_id, url_.toStdString());
  const bool current = open_ && opening == shown_;
  if (!confirmed) {
    if (current) cancelPoll();
    if (current) {
      const QString text = core::failure_text(confirmed.error());
      // Any failure whose text contains "expired" is shown as the expiry message; other failures
      // keep their text after the prefix.
      errorText_ = text.contains(QStringLiteral("expired")) ? QStringLiteral("코드가 만료되었습니다.")
                                                            : QStringLiteral("확인하지 못했습니다: ") + text;
      emit changed();
    }
  } else if (*confirmed && current) {
    cancelPoll();
    close(true);
  }
  checking_ = false;
}

void PairDialog::newCode() {
  if (open_) core::detach(start());
}

void PairDialog::cancel() {
  if (open_) close(false);
}

void PairDialog::cancelPoll() {
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
}

void PairDialog::close(bool confirmed) {
  cancelPoll();
  open_ = false;
  ++shown_;
  emit changed();
  // Taken out with std::exchange, so one opening's result is resolved at most once, even if close
  // runs again.
  if (auto result = std::exchange(result_, std::nullopt)) result->resolve(confirmed);
}

}  // namespace quillmere_host::features
