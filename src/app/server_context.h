// Everything the commands and workers share: settings, the registries, the topic, the report file
// and the clock. The network is kept apart (net/) so commands can be tested over socket pairs
// without a listener.
#pragma once

#include <cstddef>
#include <string>

#include "app/login_deliveries.h"
#include "channels/channel_list.h"
#include "common/datetime.h"
#include "common/shared_text.h"
#include "config/settings.h"
#include "stored/stored_messages.h"
#include "users/report_file.h"
#include "users/users_table.h"

namespace korvane {

// Lock order, outer to inner: storedMessages, channels, UsersTable (re-entrant), report (its
// queue), then a connection's output mutex. Never take an outer lock while holding an inner one.
struct ServerContext {
  // appDir is the directory of the path the server was started under.
  ServerContext(std::string appDir, std::string configPath, Clock clock = NowLocal);

  std::string AppDir;
  Settings settings;
  Clock now;
  SharedText ServerTopic;
  ChannelList channels;
  TtblUsers UsersTable;
  StoredMessageList storedMessages;
  // The file OpenStoredMessages opened (empty: memory only) and how many messages it held.
  std::string storedFile;
  std::size_t storedLoaded = 0;
  ReportFile report;
  LoginDeliveries loginDeliveries;  // handed over by a worker (Workers)
};

// At start-up, before any connection: with StoredMessagesFile set, opens that file (a relative path
// is taken beside the configuration), loads its messages and keeps it following the list. Throws
// StoredFileError, naming the path, when the file cannot be opened or is not ours.
void OpenStoredMessages(ServerContext& ctx);
// The 468 caps from one snapshot.
// For a 468 from this address: an exempt one (as for MaxConnectionsPerAddress) has no share.
StoredLimits StoredLimitsOf(const SettingsSnapshot& settings, std::string_view address);

// The worker runs and status changes over the whole context, each with one settings snapshot.
void PingRun(ServerContext& ctx);      // keep-alive, offline marking, ban sweep
void DeliveryRun(ServerContext& ctx);  // due stored messages to their recipients
// The same for one user just logged in (DeliverOnLogin), as the next run would hand them over.
void DeliverDueTo(ServerContext& ctx, std::string_view nick);
void ExpiryRun(ServerContext& ctx);    // expired stored messages out
void SetStatus(ServerContext& ctx, TUsersHistory& record, int32_t value);
void SetStatusMessage(ServerContext& ctx, TUsersHistory& record, std::string_view text);

}  // namespace korvane
