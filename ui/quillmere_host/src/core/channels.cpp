/*
 * The method-channel clients all go through invoke, which sends a call from the UI side and
 * suspends until the messenger's callback resolves a Deferred with the reply. Reads pass the reply
 * to read_setting, which accepts only a boolean value. Writes pass it to write_result, which turns
 * a channel error into its text and otherwise reads the reply like a read. The two handler setters
 * install the UI side's handler for the privacy-screen or lifecycle channel, or remove it when
 * given an empty function.
 */
#include "core/channels.hpp"

#include <QVariantMap>

namespace quillmere_host::core {

namespace ch = quillmere_channels;

Task<ch::MethodReply> invoke(ch::Messenger& messenger, QString channel, QString method, QVariant arguments) {
  Deferred<ch::MethodReply> reply;
  // The callback is the only path back to the suspended coroutine, since it resolves the Deferred
  // being awaited.
  messenger.invoke(ch::Side::Ui, channel, ch::MethodCall{std::move(method), std::move(arguments)},
                   [reply](ch::MethodReply answer) { reply.resolve(std::move(answer)); });
  co_return co_await reply;
}

QString error_text(const ch::MethodError& error) {
  // An empty message gives the bare code. For example, code "E1" with an empty message reads "E1",
  // and with message "bad" it reads "E1: bad".
  if (error.message.isEmpty()) return error.code;
  return error.code + QStringLiteral(": ") + error.message;
}

namespace {

const QString kNoHandler = QStringLiteral("no handler for ");

// A bool answer, none for anything else (no answer, not implemented, an error).
Setting read_setting(const ch::MethodReply& reply) {
  const auto* value = std::get_if<QVariant>(&reply);
  // An error, a not-implemented reply or a value of any other type, even the string "true", reads
  // as unknown; nothing is converted.
  if (!value || value->typeId() != QMetaType::Bool) return std::nullopt;
  return value->toBool();
}

std::expected<Setting, QString> write_result(const ch::MethodReply& reply) {
  // Only an error fails here; a not-implemented reply falls through to read_setting and becomes an
  // unknown setting.
  if (const auto* error = std::get_if<ch::MethodError>(&reply)) return std::unexpected(error_text(*error));
  return read_setting(reply);
}

QVariantMap enabled_argument(bool enabled) { return {{QStringLiteral("enabled"), enabled}}; }

}  // namespace

Task<Setting> PrivacyScreenClient::isEnabled() {
  co_return read_setting(co_await invoke(messenger_, kPrivacyScreenChannel, QStringLiteral("isEnabled")));
}

Task<std::expected<Setting, QString>> PrivacyScreenClient::setEnabled(bool enabled) {
  co_return write_result(
      co_await invoke(messenger_, kPrivacyScreenChannel, QStringLiteral("setEnabled"), enabled_argument(enabled)));
}

Task<> PrivacyScreenClient::setLocked(bool locked, std::optional<QString> peerName) {
  QVariantMap arguments{{QStringLiteral("locked"), locked}};
  if (peerName && !peerName->isEmpty()) arguments.insert(QStringLiteral("peerName"), *peerName);
  // The executable's own errors and a missing handler change nothing for the caller.
  (void)co_await invoke(messenger_, kPrivacyScreenChannel, QStringLiteral("setLocked"), arguments);
}

void PrivacyScreenClient::setLocalUnlockHandler(std::function<void()> handler) {
  if (!handler) {
    messenger_.set_handler(ch::Side::Ui, kPrivacyScreenChannel, {});
    return;
  }
  messenger_.set_handler(ch::Side::Ui, kPrivacyScreenChannel,
                         [handler = std::move(handler)](const ch::MethodCall& call, ch::MethodResult result) {
                           // Any other method on this channel still gets success and is otherwise
                           // ignored, unlike the lifecycle handler, which answers not-implemented.
                           if (call.method == QStringLiteral("onLocalUnlockRequested")) handler();
                           result.success();
                         });
}

void setQuitRequestHandler(ch::Messenger& messenger, std::function<void()> handler) {
  if (!handler) {
    messenger.set_handler(ch::Side::Ui, kLifecycleChannel, {});
    return;
  }
  messenger.set_handler(ch::Side::Ui, kLifecycleChannel,
                        [handler = std::move(handler)](const ch::MethodCall& call, ch::MethodResult result) {
                          // Success is sent before the handler runs, so the executable has its
                          // answer before the UI's quit work starts.
                          if (call.method != QStringLiteral("onQuitRequested")) return result.not_implemented();
                          result.success();
                          handler();
                        });
}

Task<Setting> LaunchAtLoginClient::isEnabled() {
  co_return read_setting(co_await invoke(messenger_, kLaunchAtLoginChannel, QStringLiteral("isEnabled")));
}

Task<std::expected<Setting, QString>> LaunchAtLoginClient::setEnabled(bool enabled) {
  co_return write_result(
      co_await invoke(messenger_, kLaunchAtLoginChannel, QStringLiteral("setEnabled"), enabled_argument(enabled)));
}

Task<> LaunchAtLoginClient::openSystemSettings() {
  (void)co_await invoke(messenger_, kLaunchAtLoginChannel, QStringLiteral("openSystemSettings"));
}

Task<std::expected<std::optional<QString>, QString>> appVersion(ch::Messenger& messenger) {
  const auto reply = co_await invoke(messenger, kAppInfoChannel, QStringLiteral("version"));
  if (const auto* error = std::get_if<ch::MethodError>(&reply)) co_return std::unexpected(error_text(*error));
  const auto* value = std::get_if<QVariant>(&reply);
  // Here a not-implemented reply, like an invalid value, gives none rather than a failure, unlike
  // authenticateInBrowser.
  if (!value || !value->isValid()) co_return std::nullopt;
  co_return value->toString();
}

Task<std::expected<std::optional<QString>, QString>> authenticateInBrowser(ch::Messenger& messenger, QString url,
                                                                          QString callbackScheme) {
  const QVariantMap arguments{{QStringLiteral("url"), url}, {QStringLiteral("callbackScheme"), callbackScheme}};
  const auto reply = co_await invoke(messenger, kWebAuthChannel, QStringLiteral("authenticate"), arguments);
  if (const auto* error = std::get_if<ch::MethodError>(&reply)) co_return std::unexpected(error_text(*error));
  // A missing handler fails with text such as "no handler for quillmere/web_auth", so the caller
  // can tell it apart from a cancelled sign-in.
  if (std::holds_alternative<ch::NotImplemented>(reply)) co_return std::unexpected(kNoHandler + kWebAuthChannel);
  // std::get throws std::bad_variant_access if the reply holds any alternative other than a
  // QVariant.
  const auto& value = std::get<QVariant>(reply);
  // Both an invalid and a null value count as a cancel and give none.
  if (!value.isValid() || value.isNull()) co_return std::nullopt;
  co_return value.toString();
}

}  // namespace quillmere_host::core
