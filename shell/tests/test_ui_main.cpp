// quillmere_host with a scripted stand-in for the UI library, for integration
// tests. It reads one JSON command per line from the FIFO named by
// QM_TEST_UI_COMMANDS, {"id": 1, "channel": "...", "method": "...", "args": ...},
// calls the channel from the UI's side, and writes one JSON line per answer and
// per call the executable makes to the UI to the file descriptor QM_TEST_UI_REPORTS:
//   {"id": 1, "value": ...} | {"id": 1, "error": {"code", "message"}} | {"id": 1, "notImplemented": true}
//   {"call": "quillmere/privacy_screen", "method": "onLocalUnlockRequested"}
//   {"ready": true} once the window is up.
#include <fcntl.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include "host_application.hpp"

namespace {

using namespace quillmere_channels;

void report(const QJsonObject& line) {
  static const int fd = qEnvironmentVariableIntValue("QM_TEST_UI_REPORTS");
  const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
  if (write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) < 0) std::perror("report");
}

QJsonObject reply_json(int id, const MethodReply& reply) {
  QJsonObject out{{"id", id}};
  if (const auto* value = std::get_if<QVariant>(&reply)) {
    out["value"] = QJsonValue::fromVariant(*value);
  } else if (const auto* error = std::get_if<MethodError>(&reply)) {
    out["error"] = QJsonObject{{"code", error->code}, {"message", error->message}};
  } else {
    out["notImplemented"] = true;
  }
  return out;
}

class ScriptedUi : public QWidget {
 public:
  ScriptedUi(Messenger& messenger, QWidget* parent) : QWidget(parent), messenger_(messenger) {
    for (const char* channel : {"quillmere/privacy_screen", "quillmere/web_auth", "quillmere/app_info",
                                "quillmere/launch_at_login", "quillmere/lifecycle"}) {
      messenger_.set_handler(Side::Ui, channel, [channel](const MethodCall& call, MethodResult result) {
        report({{"call", channel}, {"method", call.method}});
        result.success();
      });
    }
    fd_ = open(qgetenv("QM_TEST_UI_COMMANDS").constData(), O_RDWR | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { read_commands(); });
    QTimer::singleShot(0, this, [] { report({{"ready", true}}); });
  }

 private:
  void read_commands() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, n);
    qsizetype end;
    while ((end = buffer_.indexOf('\n')) >= 0) {
      const QJsonObject command = QJsonDocument::fromJson(buffer_.left(end)).object();
      buffer_.remove(0, end + 1);
      const int id = command["id"].toInt();
      messenger_.invoke(Side::Ui, command["channel"].toString(),
                        {command["method"].toString(), command["args"].toVariant()},
                        [id](MethodReply reply) { report(reply_json(id, reply)); });
    }
  }

  Messenger& messenger_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QByteArray buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  return quillmere_shell::run_host(argc, argv, [](Messenger& messenger, QWidget* parent) -> QWidget* {
    return new ScriptedUi(messenger, parent);
  });
}
