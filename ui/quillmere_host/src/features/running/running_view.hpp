#pragma once
// What the running view shows, from the shell's state and the host's status:
// the status pill, the heading, whether the mark is dimmed and the info rows.
// `RunningViewModel` hands them to the QML view and re-reads the status each
// time the shell's state changes.
//
// Threads: the UI's event loop only.
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "app/app_shell.hpp"
#include "quillmere_bridge/contract.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

inline const QColor kGreen{0x5F, 0xD3, 0x8A};
inline const QColor kGold{0xD4, 0xAF, 0x5F};

struct Pill {
  QString text;
  QColor colour;
  bool operator==(const Pill&) const = default;
};
struct Heading {
  QString title;
  QString subtitle;
  bool operator==(const Heading&) const = default;
};

// The viewer's name: the shell's, else the status's; empty when there is none.
QString shown_peer_name(const std::optional<QString>& peerName, const std::optional<qb::HostStatusDto>& status);
Pill status_pill(bool viewerConnected, bool meshOnline, const QString& peerName);
Heading running_heading(bool viewerConnected, bool meshOnline, const QString& peerName);
inline bool mark_dimmed(bool meshOnline, bool viewerConnected) { return !meshOnline && !viewerConnected; }

inline const QString kNoValue = QStringLiteral("—");
QString device_row(const std::optional<qb::HostStatusDto>& status);
QString account_row(const std::optional<qb::HostStatusDto>& status);
QString version_row(const std::optional<QString>& version);

class RunningViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pillText READ pillText NOTIFY changed)
  Q_PROPERTY(QColor pillColour READ pillColour NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool markDimmed READ markDimmed NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
  Q_PROPERTY(QString account READ account NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)

 public:
  explicit RunningViewModel(std::shared_ptr<app::AppShell> shell);

  QString pillText() const { return pill_.text; }
  QColor pillColour() const { return pill_.colour; }
  QString title() const { return heading_.title; }
  QString subtitle() const { return heading_.subtitle; }
  bool markDimmed() const { return dimmed_; }
  QString deviceName() const { return device_; }
  QString account() const { return account_; }
  QString version() const { return version_; }

 signals:
  void changed();

 private:
  void rebuild();

  std::shared_ptr<app::AppShell> shell_;
  Pill pill_;
  Heading heading_;
  bool dimmed_ = true;
  QString device_, account_, version_;
};

}  // namespace quillmere_host::features
