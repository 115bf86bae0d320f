/*
 * Turns the shell's state and the host's status into what the running screen shows. The free
 * functions only pick a case from plain values. RunningViewModel::rebuild calls them on
 * construction and on every changed signal of the shell, stores the results and emits its own
 * changed, so QML re-reads every property.
 */
#include "features/running/running_view.hpp"

namespace quillmere_host::features {

// A present peerName wins even when it is empty; the status's name is used only when the shell has
// none.
QString shown_peer_name(const std::optional<QString>& peerName, const std::optional<qb::HostStatusDto>& status) {
  if (peerName) return *peerName;
  if (status && status->peer_name) return QString::fromStdString(*status->peer_name);
  return {};
}

// A connected viewer wins over the mesh state, so a connected viewer with the mesh offline still
// gets green. Only the last case is gold.
Pill status_pill(bool viewerConnected, bool meshOnline, const QString& peerName) {
  if (viewerConnected && !peerName.isEmpty()) return {QStringLiteral("원격 연결됨 · ") + peerName, kGreen};
  if (viewerConnected) return {QStringLiteral("원격 연결됨"), kGreen};
  if (meshOnline) return {QStringLiteral("온라인 · 연결 대기 중"), kGreen};
  return {QStringLiteral("오프라인"), kGold};
}

Heading running_heading(bool viewerConnected, bool meshOnline, const QString& peerName) {
  static const QString kConnected = QStringLiteral("원격 기기가 연결되었어요");
  static const QString kControlling =
      QStringLiteral("에서 이 Mac을 제어하고 있습니다.\n창은 자동으로 메뉴 막대로 숨겨집니다.");
  if (viewerConnected && !peerName.isEmpty()) return {kConnected, peerName + kControlling};
  if (viewerConnected) return {kConnected, QStringLiteral("원격 기기") + kControlling};
  if (meshOnline) {
    return {QStringLiteral("이 Mac에 연결할 수 있어요"),
            QStringLiteral("iPad나 다른 Mac의 Quillmere에서\n같은 Apple 계정으로 로그인하면 이 Mac이 보입니다.")};
  }
  return {QStringLiteral("서버에 연결하고 있어요"), QStringLiteral("인터넷 연결을 확인한 뒤 상태를 새로고침해 주세요.")};
}

QString device_row(const std::optional<qb::HostStatusDto>& status) {
  return status ? QString::fromStdString(status->device_name) : kNoValue;
}

QString account_row(const std::optional<qb::HostStatusDto>& status) {
  // Unlike device_row, an empty email also gives kNoValue, so the row is never blank.
  if (!status || !status->account_email || status->account_email->empty()) return kNoValue;
  return QString::fromStdString(*status->account_email);
}

QString version_row(const std::optional<QString>& version) { return version.value_or(kNoValue); }

RunningViewModel::RunningViewModel(std::shared_ptr<app::AppShell> shell) : shell_(std::move(shell)) {
  connect(shell_.get(), &app::AppShell::changed, this, &RunningViewModel::rebuild);
  rebuild();
}

void RunningViewModel::rebuild() {
  // Outside the running phase nothing is recomputed or emitted, so the properties keep their last
  // running values.
  if (shell_->phase() != app::HostPhase::running) return;
  const auto status = shell_->hostStatus();
  const QString name = shown_peer_name(shell_->peerName(), status);
  pill_ = status_pill(shell_->viewerConnected(), shell_->meshOnline(), name);
  heading_ = running_heading(shell_->viewerConnected(), shell_->meshOnline(), name);
  dimmed_ = mark_dimmed(shell_->meshOnline(), shell_->viewerConnected());
  device_ = device_row(status);
  account_ = account_row(status);
  const auto version = shell_->versionValue();
  // An invalid QVariant gives no version, which version_row shows as kNoValue.
  version_ = version_row(version.isValid() ? std::optional<QString>(version.toString()) : std::nullopt);
  emit changed();
}

}  // namespace quillmere_host::features
