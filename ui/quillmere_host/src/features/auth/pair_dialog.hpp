#pragma once
// The pair-code dialog: fetches a code for this Mac, shows it, and asks the
// coordinator every 2 s whether a signed-in device has confirmed it. One poll
// at a time (a tick that finds the last poll still running is skipped); a
// failure stops polling and offers a new code. Closing the dialog stops
// everything it started, and a code that arrives after it closed is dropped.
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "core/host_api.hpp"
#include "core/timers.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

class PairDialog : public QObject, public std::enable_shared_from_this<PairDialog> {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  static std::shared_ptr<PairDialog> create(core::HostApi& api, core::Timers& timers, QString coordinatorUrl);

  // Opens the dialog; true when another device confirmed the code, false when it was closed.
  core::Task<bool> run(QString deviceName);

  bool isOpen() const { return open_; }
  QString code() const { return ticket_ ? QString::fromStdString(ticket_->code) : QString(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  bool polling() const { return pollTimer_ != nullptr; }

  Q_INVOKABLE void newCode();  // "새 코드"
  Q_INVOKABLE void cancel();   // "취소" and dismissal

 signals:
  void changed();

 private:
  PairDialog(core::HostApi& api, core::Timers& timers, QString coordinatorUrl)
      : api_(api), timers_(timers), url_(std::move(coordinatorUrl)) {}
  core::Task<> start();
  core::Task<> check(qb::PairTicketDto ticket);
  void cancelPoll();
  void close(bool confirmed);

  core::HostApi& api_;
  core::Timers& timers_;
  QString url_;
  QString deviceName_;
  bool open_ = false;
  std::uint64_t shown_ = 0;  // counts openings: a late answer for an earlier one is dropped
  std::optional<qb::PairTicketDto> ticket_;
  std::optional<QString> errorText_;
  std::shared_ptr<core::Timer> pollTimer_;
  bool checking_ = false;
  std::optional<core::Deferred<bool>> result_;
};

}  // namespace quillmere_host::features
