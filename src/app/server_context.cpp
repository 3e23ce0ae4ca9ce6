#include "app/server_context.h"

#include "common/thread_counts.h"
#include "config/access_rules.h"
#include "net/line_sink.h"
#include "stored/delivery.h"
#include "stored/stored_db.h"
#include "stored/stored_writer.h"
#include "users/ping_run.h"
#include "users/status.h"

namespace korvane {

ServerContext::ServerContext(std::string appDir, std::string configPath, Clock clock)
    : AppDir(std::move(appDir)),
      settings(std::move(configPath)),
      now(std::move(clock)),
      ServerTopic(settings.DefaultTopic()),
      report(ReportPathFor(AppDir)) {}

void OpenStoredMessages(ServerContext& ctx) {
  const std::string file = ctx.settings.StoredMessagesFile();
  if (file.empty()) return;  // memory only
  std::string path = PathBesideConfig(ctx.settings.path(), file);
  auto writer = std::make_unique<StoredWriter>(std::make_unique<StoredDatabase>(path));
  auto rows = writer->Load();
  ctx.storedFile = std::move(path);
  ctx.storedLoaded = rows.size();
  ctx.storedMessages.Persist(std::move(writer), std::move(rows));
}

StoredLimits StoredLimitsOf(const SettingsSnapshot& settings, std::string_view address) {
  StoredLimits limits{settings.MaxStoredMessagesPerSender(), settings.MaxStoredMessages()};
  if (!IsExemptFromAddressLimit(settings, address)) {
    limits.perAddress = settings.MaxStoredMessagesPerAddress();
  }
  return limits;
}

void PingRun(ServerContext& ctx) {
  WriteBatch batch;  // the sends go out after the run has let go of the users table
  PingRun(ctx.UsersTable, ctx.report, ctx.settings.Snapshot(), LineSink(batch));
}

void DeliveryRun(ServerContext& ctx) {
  // Written at once: a message leaves the list only when its recipient's socket took the line or
  // queued it, never for a write that a batch would only try later.
  LineSink out;  // each line at once
  // What left the list in the run: a 468 or 469 in the same moment can make one count off.
  const std::size_t before = ctx.storedMessages.Size();
  DeliveryRun(ctx.storedMessages, ctx.UsersTable, out, ctx.now());
  const std::size_t after = ctx.storedMessages.Size();
  if (before > after) ThreadCounts::Add(count_slot::kStoredDelivered, before - after);
}

void DeliverDueTo(ServerContext& ctx, std::string_view nick) {
  LineSink out;  // at once, as the run writes: after the login's own lines, which are queued
  const std::size_t before = ctx.storedMessages.Size();
  DeliveryRun(ctx.storedMessages, ctx.UsersTable, out, ctx.now(), kDeliveryShareBytes, nick);
  const std::size_t after = ctx.storedMessages.Size();
  if (before > after) ThreadCounts::Add(count_slot::kStoredDelivered, before - after);
}

void ExpiryRun(ServerContext& ctx) {
  const std::size_t before = ctx.storedMessages.Size();
  ExpiryRun(ctx.storedMessages, ctx.now());
  const std::size_t after = ctx.storedMessages.Size();
  if (before > after) ThreadCounts::Add(count_slot::kStoredExpired, before - after);
}

void SetStatus(ServerContext& ctx, TUsersHistory& record, int32_t value) {
  SetStatus(ctx.UsersTable, ctx.report, ctx.settings.Snapshot(), record, value);
}

void SetStatusMessage(ServerContext& ctx, TUsersHistory& record, std::string_view text) {
  SetStatusMessage(ctx.UsersTable, ctx.report, ctx.settings.Snapshot(), record, text);
}

}  // namespace korvane
