// Every [General] setting in one table: its key, type, default, when the server reads it and its
// line of help. The getters and --check-config read their keys and defaults from here; the sample
// file and the settings table of the docs are checked against it by tests. A default is written
// here and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane {

enum class SettingType {
  kNumber,   // a whole number (decimal, "$"/"0x"/"0X" hex, a sign)
  kBoolean,  // a number: 0 is off, anything else on
  kText,     // taken as it is
  kAddress,  // text: an IPv4 address
  kFormat,   // text: a format with one "%s"
  kLevel,    // text: error, warning, info or debug
};

// When a running server reads the setting.
enum class SettingRead {
  kStartUp,     // once, at start-up
  kEachUse,     // at every command or worker run that needs it
  kPolled,      // by the network layer, at most a second after an edit
  kEachRefusal, // when a connection would be refused by the per-address limit
  kFileChange,  // once per version of the file
};

enum class SettingKey : std::size_t {
  kPort,
  kListeningInterface,
  kDefaultTopic,
  kBanMessage,
  kBadNickMessage,
  kBadIPMessage,
  kVulgarWarningMessage,
  kEveryoneCanChangeTopic,
  kBlockVulgarWords,
  kNickFiltering,
  kIPFiltering,
  kSaveUsersListToFile,
  kSaveTopicToFile,
  kLoginTimeout,
  kMaxConnectionsPerAddress,
  kExemptLoopback,
  kCommandRate,
  kCommandBurst,
  kMaxQueuedOutput,
  kStoredMessagesFile,
  kMaxStoredMessagesPerSender,
  kMaxStoredMessages,
  kMaxStoredMessagesPerAddress,
  kMaxOfflineEntries,
  kMaxChannelEntries,
  kMaxChannelEntriesPerAddress,
  kMaxChannels,
  kMaxChannelsPerAddress,
  kLogLevel,
  kAdminListen,
  kAdminTokenFile,
  kShutdownMessage,
  kDeliverOnLogin,
  kCount,
};

struct SettingInfo {
  SettingKey id;
  std::string_view key;
  SettingType type;
  std::string_view fallback;  // the default as the file would spell it; booleans 0 or 1
  SettingRead read;
  std::string_view help;      // one line, as the sample file opens the setting's comment
};

inline constexpr std::size_t kSettingCount = static_cast<std::size_t>(SettingKey::kCount);

// In SettingKey order, which is also the order --check-config lists them in.
inline constexpr std::array<SettingInfo, kSettingCount> kSettingTable{{
    {SettingKey::kPort, "Port", SettingType::kNumber, "5400", SettingRead::kStartUp,
     "TCP port to listen on"},
    {SettingKey::kListeningInterface, "ListeningInterface", SettingType::kAddress, "0.0.0.0",
     SettingRead::kStartUp, "IPv4 address to listen on; 0.0.0.0 is every interface"},
    {SettingKey::kDefaultTopic, "DefaultTopic", SettingType::kText, "Korvane",
     SettingRead::kStartUp, "Topic the server starts with"},
    {SettingKey::kBanMessage, "BanMessage", SettingType::kText,
     "Your IP is banned, find another server.", SettingRead::kEachUse,
     "Sent to a banned user at login and when the minute ban sweep closes its connection."},
    {SettingKey::kBadNickMessage, "BadNickMessage", SettingType::kText,
     "Your nick is not allowed here.", SettingRead::kEachUse,
     "Sent when the nick allow list refuses a login"},
    {SettingKey::kBadIPMessage, "BadIPMessage", SettingType::kText,
     "Connections from your IP not allowed on this server.", SettingRead::kEachUse,
     "Sent when the address allow list refuses a login"},
    {SettingKey::kVulgarWarningMessage, "VulgarWarningMessage", SettingType::kFormat,
     "%s, do not use vulgar words on public please.", SettingRead::kEachUse,
     "Word-filter warning; the first %s becomes the sender's nick, %% gives %; no other % forms."},
    {SettingKey::kEveryoneCanChangeTopic, "EveryoneCanChangeTopic", SettingType::kBoolean, "1",
     SettingRead::kEachUse,
     "1: everybody may change the topic; 0: only users that the [Topic] list admits."},
    {SettingKey::kBlockVulgarWords, "BlockVulgarWords", SettingType::kBoolean, "1",
     SettingRead::kEachUse,
     "1: a chat line with a listed word is stopped and its sender warned; 0: delivered, recipient "
     "warned."},
    {SettingKey::kNickFiltering, "NickFiltering", SettingType::kBoolean, "0", SettingRead::kEachUse,
     "1: only the nicks listed in [NickAllow] may log in."},
    {SettingKey::kIPFiltering, "IPFiltering", SettingType::kBoolean, "0", SettingRead::kEachUse,
     "1: logins are accepted only from the addresses listed in [IPAllow]."},
    {SettingKey::kSaveUsersListToFile, "SaveUsersListToFile", SettingType::kBoolean, "0",
     SettingRead::kEachUse,
     "1: write every user's status changes to the [Users] section of ServerReport.txt."},
    {SettingKey::kSaveTopicToFile, "SaveTopicToFile", SettingType::kBoolean, "0",
     SettingRead::kEachUse,
     "1: write every accepted topic change to the [Basic] section of ServerReport.txt."},
    {SettingKey::kLoginTimeout, "LoginTimeout", SettingType::kNumber, "60", SettingRead::kPolled,
     "Seconds a connection may stay without logging in; then it is closed."},
    {SettingKey::kMaxConnectionsPerAddress, "MaxConnectionsPerAddress", SettingType::kNumber, "256",
     SettingRead::kPolled,
     "Connections open at once from one address; the next one is closed at once."},
    {SettingKey::kExemptLoopback, "ExemptLoopback", SettingType::kBoolean, "1",
     SettingRead::kEachRefusal,
     "1: this host's own addresses (127.x.x.x: a local proxy or test tool) are not limited "
     "either."},
    {SettingKey::kCommandRate, "CommandRate", SettingType::kNumber, "0", SettingRead::kPolled,
     "Per connection, line costs a second"},
    {SettingKey::kCommandBurst, "CommandBurst", SettingType::kNumber, "20000", SettingRead::kPolled,
     "The credit a connection may spend at once, and the most it saves up."},
    {SettingKey::kMaxQueuedOutput, "MaxQueuedOutput", SettingType::kNumber, "512",
     SettingRead::kPolled, "MiB of output queued for all connections together"},
    {SettingKey::kStoredMessagesFile, "StoredMessagesFile", SettingType::kText, "",
     SettingRead::kStartUp,
     "Keep stored messages in this SQLite file, so they survive a restart, a crash or a kill"},
    {SettingKey::kMaxStoredMessagesPerSender, "MaxStoredMessagesPerSender", SettingType::kNumber,
     "100", SettingRead::kEachUse, "Messages that may wait from one sender"},
    {SettingKey::kMaxStoredMessages, "MaxStoredMessages", SettingType::kNumber, "100000",
     SettingRead::kEachUse, "Messages that may wait in all"},
    {SettingKey::kMaxStoredMessagesPerAddress, "MaxStoredMessagesPerAddress", SettingType::kNumber,
     "5000", SettingRead::kEachUse,
     "Messages that may wait from the connections of one address, whatever their nicks"},
    {SettingKey::kMaxOfflineEntries, "MaxOfflineEntries", SettingType::kNumber, "20000",
     SettingRead::kEachUse, "Users seen and gone that every login's user list shows"},
    {SettingKey::kMaxChannelEntries, "MaxChannelEntries", SettingType::kNumber, "1000",
     SettingRead::kEachUse, "Member entries per channel"},
    {SettingKey::kMaxChannelEntriesPerAddress, "MaxChannelEntriesPerAddress", SettingType::kNumber,
     "100", SettingRead::kEachUse, "Entries that joins from one address may add to one channel"},
    {SettingKey::kMaxChannels, "MaxChannels", SettingType::kNumber, "1000", SettingRead::kEachUse,
     "Channels (never deleted while the server runs)."},
    {SettingKey::kMaxChannelsPerAddress, "MaxChannelsPerAddress", SettingType::kNumber, "50",
     SettingRead::kEachUse, "Channels that users from one address may create"},
    {SettingKey::kLogLevel, "LogLevel", SettingType::kLevel, "info", SettingRead::kFileChange,
     "How much the log holds: error, warning, info or debug."},
    {SettingKey::kAdminListen, "AdminListen", SettingType::kText, "", SettingRead::kStartUp,
     "IPv4 address and port of the admin listener (metrics, health, API, dashboard)"},
    {SettingKey::kAdminTokenFile, "AdminTokenFile", SettingType::kText, "", SettingRead::kStartUp,
     "File whose first line is the admin API's bearer token"},
    {SettingKey::kShutdownMessage, "ShutdownMessage", SettingType::kText, "", SettingRead::kEachUse,
     "Sent to every logged-in user as a 128 System notice when the server stops"},
    {SettingKey::kDeliverOnLogin, "DeliverOnLogin", SettingType::kBoolean, "0",
     SettingRead::kEachUse,
     "1: stored messages already due are handed over right after a login, not at the next minute."},
}};

constexpr bool TableInKeyOrder() {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (static_cast<std::size_t>(kSettingTable[i].id) != i) return false;
  }
  return true;
}
static_assert(TableInKeyOrder(), "kSettingTable rows follow SettingKey");

constexpr const SettingInfo& InfoOf(SettingKey key) {
  return kSettingTable[static_cast<std::size_t>(key)];
}

// How the docs' settings table says when a setting is read ("at start-up only", ...).
constexpr std::string_view ReadPhrase(SettingRead read) {
  switch (read) {
    case SettingRead::kStartUp: return "at start-up only";
    case SettingRead::kEachUse: return "at each use";
    case SettingRead::kPolled: return "at most a second old";
    case SettingRead::kEachRefusal: return "at each refusal";
    case SettingRead::kFileChange: return "when the file changes";
  }
  return "";
}

// The word the docs' settings table opens the type with.
constexpr std::string_view TypeWord(SettingType type) {
  switch (type) {
    case SettingType::kNumber: return "number";
    case SettingType::kBoolean: return "boolean";
    default: return "text";
  }
}

}  // namespace korvane
