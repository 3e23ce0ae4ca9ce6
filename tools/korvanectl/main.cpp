// korvanectl: the admin API of a running server from the shell. It reads AdminListen and
// AdminTokenFile from the server's own configuration and speaks HTTP to the listener.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/admin_settings.h"
#include "admin/http_client.h"
#include "admin/token.h"
#include "config/ini_file.h"

#ifndef KORVANECTL_DEFAULT_CONFIG
// A build may define its own path, but it has to be a string literal: kUsage joins it to the
// literals around it.
#define KORVANECTL_DEFAULT_CONFIG "/etc/korvane-server/korvaneServer.conf"
#endif

namespace {

using Json = nlohmann::json;

// Both values are promised to callers in the last line of kUsage, so change them together.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// In the form help2man reads (a "Usage:" line, options and commands indented two spaces), so the
// manual page is made from it.
constexpr const char* kUsage =
    "Usage: korvanectl [--config FILE] [--json] COMMAND [ARGUMENT...]\n"
    "  or:  korvanectl --help\n"
    "\n"
    "Talks to a running Korvane chat server through its admin listener: the address is AdminListen\n"
    "in the server's configuration, the token the first line of its AdminTokenFile.\n"
    "\n"
    "Options:\n"
    "  --config FILE       read AdminListen and AdminTokenFile from FILE\n"
    "                      (default " KORVANECTL_DEFAULT_CONFIG ")\n"
    "  --json              print the answer as JSON instead of a table\n"
    "  --help              print this help\n"
    "\n"
    "Commands:\n"
    "  users               the users online\n"
    "  channels            the channels\n"
    "  stored              the stored-message queue by recipient\n"
    "  kick NICK [REASON]  close every connection of NICK (REASON sent first)\n"
    "  notice TEXT         a server notice to every user\n"
    "  sweep               apply [Ban] to everybody connected now\n"
    "  health              whether every loop and worker turns\n"
    "  metrics             the Prometheus metrics\n"
    "\n"
    "Exit status: 0 on success, 1 on an error, 2 for a wrong command line.\n";

// Goes to stderr, so a script reading stdout never takes the help for an answer; --help prints the
// same text to stdout and returns 0.
[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "korvanectl: " << message << "\n" << kUsage;
  std::exit(kExitUsage);
}

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "korvanectl: " << message << "\n";
  std::exit(kExitError);
}

// Width is counted in bytes; text already that long comes back whole, never cut.
std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Columns as wide as their widest cell, two spaces apart.
void PrintTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  // Widths start from the headings, so an empty table still prints its head. A row should have no
  // more cells than head, since print looks up width by the row's own cells.
  std::vector<std::size_t> width(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  const auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The last cell is not padded, so lines carry no trailing spaces. Under NICK with only "ann"
      // below, the width is 4 and each cell is padded to 6.
      line += i + 1 < row.size() ? Pad(row[i], width[i] + 2) : row[i];
    }
    std::cout << line << "\n";
  };
  print(head);
  for (const auto& row : rows) print(row);
}

// A string is returned without the quotes dump() would put around it; numbers, booleans and nested
// values print as JSON.
std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  return value.dump();
}

}  // namespace

// Turns the command into one HTTP request, makes it and prints the answer. The whole command line
// is checked before the configuration is opened, so a wrong one exits with 2 even where no
// configuration exists.
int main(int argc, char** argv) {
  std::string configPath = KORVANECTL_DEFAULT_CONFIG;
  bool json = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Once the command is known, the rest are its arguments even with a leading dash: "notice
    // --json" sends the text "--json". Options must therefore come before the command.
    if (!args.empty()) {
      args.push_back(arg);
    } else if (arg == "--config") {
      if (i + 1 >= argc) Usage("option --config needs a file");
      configPath = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=".
      configPath = arg.substr(9);
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option '" + arg + "'");
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) Usage("no command given");
  const std::string command = args[0];
  // The command itself is args[0] and is not counted; args is not empty here, so the subtraction
  // cannot wrap. An unquoted reason of two words, "kick ann go away", has three arguments and is
  // refused.
  const auto arity = [&](std::size_t least, std::size_t most) {
    if (args.size() - 1 < least || args.size() - 1 > most) Usage("wrong arguments for '" + command + "'");
  };
  // The defaults suit a GET with a token; each branch sets only what differs.
  bool needsToken = true;
  std::string method = "GET";
  std::string path;
  Json body;
  if (command == "users") {
    arity(0, 0);
    path = "/v1/users";
  } else if (command == "channels") {
    arity(0, 0);
    path = "/v1/channels";
  } else if (command == "stored") {
    arity(0, 0);
    path = "/v1/stored";
  } else if (command == "kick") {
    arity(1, 2);
    method = "POST";
    path = "/v1/kick";
    body = {{"nick", args[1]}};
    if (args.size() > 2) body["reason"] = args[2];
  } else if (command == "notice") {
    arity(1, 1);
    method = "POST";
    path = "/v1/notice";
    body = {{"text", args[1]}};
  } else if (command == "sweep") {
    arity(0, 0);
    method = "POST";
    path = "/v1/sweep";
    // An untouched Json is null and would be sent as "null", so the empty object is set
    // explicitly.
    body = Json::object();
  } else if (command == "health") {
    arity(0, 0);
    path = "/healthz";
    // Without a token the token file is not opened, so this also works for a user who cannot read
    // it.
    needsToken = false;
  } else if (command == "metrics") {
    arity(0, 0);
    path = "/metrics";
    needsToken = false;
  } else {
    Usage("unknown command '" + command + "'");
  }

  // Run from /srv, "a.conf" becomes /srv/a.conf, the name used for opening, for ReadAdminSettings
  // and in messages. If getcwd fails the relative path stays and still opens from the current
  // directory.
  if (!configPath.empty() && configPath[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) configPath = std::string(cwd) + "/" + configPath;
  }
  std::ifstream file(configPath, std::ios::binary);
  if (!file) Fail("cannot read " + configPath);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const korvane::SettingsSnapshot document(
      std::make_shared<const korvane::IniFile>(korvane::IniFile::Parse(text)));
  const korvane::admin::AdminSettings settings = korvane::admin::ReadAdminSettings(document, configPath);
  // Tested before problem, so a listener that is not configured is reported as just that.
  if (settings.listen.empty()) Fail("AdminListen is not set in " + configPath);
  if (!settings.problem.empty()) Fail(settings.problem);
  std::string token;
  if (needsToken) {
    if (settings.tokenFile.empty()) Fail("AdminTokenFile is not set in " + configPath);
    const auto read = korvane::admin::ReadTokenFile(settings.tokenFile);
    if (!read || read->empty()) Fail("cannot read the token from " + settings.tokenFile);
    token = *read;
  }
  const std::string address = settings.address == "0.0.0.0" ? "127.0.0.1" : settings.address;
  const korvane::admin::HttpResult result = korvane::admin::HttpCall(
      address, settings.port, method, path, token, method == "POST" ? body.dump() : std::string());
  // Status 0 is taken as a call that got no answer; any other status is judged below.
  if (result.status == 0) Fail(result.error);

  // This body is plain text, so it is printed as received, before the JSON parsing and whatever
  // --json says.
  if (command == "metrics") {
    std::cout << result.body;
    return result.status == 200 ? 0 : kExitError;
  }
  if (command == "health") {
    if (json) {
      // Only the first line becomes the status: "up\nmore" gives "up". Without a newline find
      // returns npos and substr takes the whole body.
      std::cout << Json{{"healthy", result.status == 200}, {"status", result.body.substr(0, result.body.find('\n'))}}.dump()
                << "\n";
    } else {
      std::cout << result.body;
    }
    return result.status == 200 ? 0 : kExitError;
  }
  // With exceptions off, bad input gives a discarded value. The HTTP status is checked first, so
  // an error answer that is not JSON still reports its number.
  const Json answer = Json::parse(result.body, nullptr, false);
  if (result.status != 200) {
    std::string why = "HTTP " + std::to_string(result.status);
    // The contains test is required: operator[] on a const Json must not be given a missing key.
    if (!answer.is_discarded() && answer.is_object() && answer.contains("error")) why += ": " + Text(answer["error"]);
    Fail(why);
  }
  if (answer.is_discarded()) Fail("the server's answer is not JSON");
  if (json) {
    // Invalid UTF-8 is replaced instead of throwing, as this call stands outside the try below.
    std::cout << answer.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
  }
  // at() throws on a missing key or a value of the wrong type, so an answer of another shape ends
  // in Fail with exit status 1.
  try {
    if (command == "users") {
      std::vector<std::vector<std::string>> rows;
      for (const Json& u : answer.at("online")) {
        rows.push_back({Text(u.at("nick")), Text(u.at("address")), Text(u.at("client_id")),
                        Text(u.at("status")), Text(u.at("connected_at"))});
      }
      PrintTable({"NICK", "ADDRESS", "CLIENT ID", "STATUS", "CONNECTED AT"}, rows);
      std::cout << rows.size() << " online, " << Text(answer.at("offline_entries")) << " offline entries\n";
    } else if (command == "channels") {
      std::vector<std::vector<std::string>> rows;
      for (const Json& c : answer.at("channels")) {
        rows.push_back({Text(c.at("name")), Text(c.at("mode")), Text(c.at("entries")), Text(c.at("online"))});
      }
      PrintTable({"NAME", "MODE", "ENTRIES", "ONLINE"}, rows);
    } else if (command == "stored") {
      std::vector<std::vector<std::string>> rows;
      for (const Json& r : answer.at("recipients")) {
        rows.push_back({Text(r.at("recipient")), Text(r.at("count")), Text(r.at("next_due"))});
      }
      PrintTable({"RECIPIENT", "COUNT", "NEXT DUE"}, rows);
      std::cout << Text(answer.at("count")) << " stored\n";
    } else if (command == "kick" || command == "sweep") {
      std::cout << "closed " << Text(answer.at("closed")) << " connection(s)\n";
    } else if (command == "notice") {
      std::cout << "sent to " << Text(answer.at("sent")) << " user(s)\n";
    }
  } catch (const Json::exception& e) {
    Fail(std::string("unexpected answer: ") + e.what());
  }
  return 0;
}
