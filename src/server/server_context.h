// Everything the commands and workers share: settings, the registries, the topic, the report file
// and the clock. The network layer is kept apart (tcp_server.h) so commands can be tested over
// socket pairs without a listener.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "channels/channel_list.h"
#include "common/datetime.h"
#include "config/settings.h"
#include "stored/stored_messages.h"
#include "users/report_file.h"
#include "users/users_table.h"

namespace korvane {

// The current topic: an immutable string swapped whole, so a reader never sees half a change.
class TopicHolder {
 public:
  explicit TopicHolder(std::string initial)
      : topic_(std::make_shared<const std::string>(std::move(initial))) {}
  std::shared_ptr<const std::string> Get() const {
    std::lock_guard lock(mutex_);
    return topic_;
  }
  void Set(std::string topic) {
    auto next = std::make_shared<const std::string>(std::move(topic));
    std::lock_guard lock(mutex_);
    topic_.swap(next);
  }

 private:
  mutable std::mutex mutex_;  // leaf lock
  std::shared_ptr<const std::string> topic_;
};

struct ServerContext {
  // appDir is the directory of the path the server was started under.
  ServerContext(std::string appDir, std::string configPath, Clock clock = NowLocal);

  std::string AppDir;
  Settings settings;
  Clock now;
  TopicHolder ServerTopic;
  ChannelList channels;
  TtblUsers UsersTable;
  StoredMessageList storedMessages;
  ReportFile report;
};

}  // namespace korvane
