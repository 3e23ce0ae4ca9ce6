// The floor: the least a server could do for the benchmark's traffic. One thread, one epoll, no
// locks, one hash map from nick to connection. It answers 112 with "212", relays
// "127 <target> <payload>" as "028 <sender> <payload>", passes 016 to every logged-in user and
// 325 to everyone who sent 650 for that name. With --login-list a login also gets what the
// server sends (the "113" announcement to the others, the topic and the whole user list), so a
// login storm moves the same bytes.
//
//   korvane-floor --port <port> [--login-list]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct Client {
  int fd = -1;
  std::string peer;
  std::string in;
  std::string out;
  // Bytes of out before this offset are already sent. Moving the offset instead of erasing the
  // front spares a copy of the remainder after each partial send.
  std::size_t outStart = 0;
  bool dirty = false;
  // Mirrors whether EPOLLOUT is registered for fd. While it is true, main leaves the flushing to
  // that event.
  bool wantOut = false;
  std::string nick;
  bool loggedIn = false;
  std::string record;  // this connection's "113" line (--login-list)
};

int gEpoll = -1;
bool gLoginList = false;
// Sole owner of the Clients; the other containers hold plain pointers. Each Client is its own
// allocation, so growing this vector leaves those pointers valid, but Drop has to remove them
// before it frees the Client.
std::vector<std::unique_ptr<Client>> gClients;  // by fd
std::vector<Client*> gRecords;                  // creation order (--login-list)
// When two connections use one nick, the later login takes the entry.
std::unordered_map<std::string, Client*> gNicks;
std::unordered_map<std::string, std::vector<Client*>> gChannels;
// Connections given output since the last flush, each listed once at most because Queue checks
// dirty first.
std::vector<Client*> gDirty;

std::string TimeText(time_t when) {
  tm parts{};
  localtime_r(&when, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Only stores the bytes and notes the connection. As nothing is sent or dropped here, callers can
// queue to others while walking gNicks, gRecords or a channel's members.
void Queue(Client& c, std::string_view bytes) {
  c.out.append(bytes);
  if (!c.dirty) {
    c.dirty = true;
    gDirty.push_back(&c);
  }
}

// Calls epoll_ctl only on a change. EPOLLIN stays on in both states, so input is still read from a
// client that is slow to take its output.
void SetInterest(Client& c, bool wantOut) {
  if (c.wantOut == wantOut) return;
  c.wantOut = wantOut;
  epoll_event ev{};
  ev.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  ::epoll_ctl(gEpoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// Sends until out is empty or the socket takes no more. A full socket and a failed one both end
// the loop with the rest still queued. Flush never frees the connection, that is left to ReadFrom,
// so callers may keep using c afterwards.
void Flush(Client& c) {
  while (c.outStart < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.outStart += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (c.outStart == c.out.size()) {
    c.out.clear();
    if (c.out.capacity() > 65536) c.out.shrink_to_fit();  // a login's list is not kept
    c.outStart = 0;
  }
  SetInterest(c, c.outStart < c.out.size());
}

// "a||b|" gives "a", "" and "b": an empty field inside counts, a bar at the end adds none, and
// empty text gives no fields. The views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto bar = text.find('|');
    fields.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return fields;
}

// Rewrites a number in plain decimal. Base 0 accepts prefixes, so "0x1F" becomes "31" and "010"
// becomes "8"; empty or non-numeric text becomes "0". The copy is needed because strtol wants a
// terminated string.
std::string Number(std::string_view text) {
  return std::to_string(std::strtol(std::string(text).c_str(), nullptr, 0));
}

// The list entry a connection has from accept until a full login replaces it.
std::string PreLoginRecord(const Client& c) {
  return "113 ||||||0|0|||||0|0|||4|" + c.peer + "|" + TimeText(::time(nullptr)) +
         "|30-12-1899 00:00:00|\r\n";
}

void Login(Client& c, std::string_view args) {
  const auto fields = Split(args);
  c.nick = fields.empty() ? std::string() : std::string(fields[0]);
  c.loggedIn = true;
  gNicks[c.nick] = &c;
  Queue(c, "212\r\n");
  // A shorter login still gets its 212, but its record stays as it was and nothing is announced.
  // The check also keeps fields[15] in range below.
  if (!gLoginList || fields.size() < 16) return;
  std::string line = "113 ";
  for (int i = 0; i <= 15; ++i) {
    const bool number = i == 6 || i == 7 || i == 11 || i == 12 || i == 15;
    line += number ? Number(fields[static_cast<std::size_t>(i)])
                   : std::string(fields[static_cast<std::size_t>(i)]);
    line += '|';
  }
  line += c.peer + "|" + TimeText(::time(nullptr)) + "|30-12-1899 00:00:00|\r\n";
  c.record = std::move(line);
  // gRecords is filled at accept, so connections that have not logged in yet are told too. Others
  // with the same nick are skipped.
  for (Client* other : gRecords) {
    if (other != &c && other->nick != c.nick) Queue(*other, c.record);
  }
  Queue(c, "128 System Korvane\r\n");
  // Newest connection first. The record was set above, so the list includes this user's own new
  // line.
  for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it) Queue(c, (*it)->record);
}

// "127 bob hi" gives code "127" and args "bob hi"; the character after the code is skipped
// unchecked. The views are valid only during the call, so whatever is kept or queued is copied.
// Unknown codes get no answer.
void HandleLine(Client& c, std::string_view line) {
  if (line.size() < 3) return;
  const std::string_view code = line.substr(0, 3);
  const std::string_view args = line.size() > 4 ? line.substr(4) : std::string_view();
  if (code == "112") {
    Login(c, args);
    return;
  }
  if (!c.loggedIn) return;
  if (code == "127") {
    const auto space = args.find(' ');
    // An empty target, like an unknown one below, drops the message without a reply to the sender.
    if (space == std::string_view::npos || space == 0) return;
    auto target = gNicks.find(std::string(args.substr(0, space)));
    if (target == gNicks.end()) return;
    std::string out;
    out.reserve(8 + c.nick.size() + args.size());
    out.append("028 ").append(c.nick).append(" ").append(args.substr(space + 1)).append("\r\n");
    Queue(*target->second, out);
  } else if (code == "016") {
    std::string out = "016 " + c.nick + " " + std::string(args) + "\r\n";
    // One copy per nick, the sender included. A connection whose nick was taken over by a later
    // login gets none.
    for (auto& [nick, user] : gNicks) Queue(*user, out);
  } else if (code == "650") {
    gChannels[std::string(args)].push_back(&c);
  } else if (code == "325") {
    const auto bar = args.find('|');
    if (bar == std::string_view::npos) return;
    const std::string_view name = args.substr(0, bar);
    std::string_view text = args.substr(bar + 1);
    // "325 room|hi|x" from alice goes out as "425 room|alice|hi|". Without a second bar, find
    // returns npos and the whole text is kept.
    text = text.substr(0, text.find('|'));
    auto channel = gChannels.find(std::string(name));
    if (channel == gChannels.end()) return;
    std::string out;
    out.append("425 ").append(name).append("|").append(c.nick).append("|").append(text);
    out.append("|\r\n");
    for (Client* member : channel->second) {
      if (member != &c) Queue(*member, out);
    }
  }
}

// Frees c, so the caller must not touch it afterwards. Every list that may point to it is cleared
// first, and the reset comes last because the lines before it still read c.
void Drop(Client& c) {
  ::epoll_ctl(gEpoll, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  auto nick = gNicks.find(c.nick);
  // The nick may belong to a newer connection by now, whose entry has to stay.
  if (nick != gNicks.end() && nick->second == &c) gNicks.erase(nick);
  for (auto& [name, members] : gChannels) std::erase(members, &c);
  std::erase(gRecords, &c);
  std::erase(gDirty, &c);
  gClients[static_cast<std::size_t>(c.fd)].reset();
}

// Does one recv per wake-up; epoll is level-triggered here, so bytes left in the socket are
// reported again. A closed stream or a real error drops the client.
void ReadFrom(Client& c) {
  char buffer[65536];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Drop(c);
    return;
  }
  std::string_view data(buffer, static_cast<std::size_t>(n));
  if (!c.in.empty()) {
    // Joins the new bytes to the partial line kept from before. From here data points into c.in,
    // so c.in must not change until the loop below is done.
    c.in.append(data);
    data = c.in;
  }
  std::size_t pos = 0;
  for (;;) {
    const auto end = data.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    HandleLine(c, data.substr(pos, end - pos));
    pos = end + 2;
  }
  // Copied out before c.in is assigned, since data may point into c.in. After "112 a\r\n127 b" the
  // six bytes "127 b" without its line end would wait here for the next read.
  std::string rest(data.substr(pos));
  c.in = std::move(rest);
}

// Takes connections until accept4 fails, normally because the backlog is empty.
void Accept(int listenFd) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Grows past the need so that not every new fd resizes: fd 5 on an empty vector makes 1029
    // slots.
    if (gClients.size() <= static_cast<std::size_t>(fd)) gClients.resize(fd + 1024);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    client->peer = text;
    if (gLoginList) {
      client->record = PreLoginRecord(*client);
      gRecords.push_back(client.get());
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(gEpoll, EPOLL_CTL_ADD, fd, &ev);
    gClients[static_cast<std::size_t>(fd)] = std::move(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (arg == "--login-list") gLoginList = true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 128) != 0) {
    std::perror("korvane-floor: listen");
    return 1;
  }
  gEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(gEpoll, EPOLL_CTL_ADD, listenFd, &ev);

  // Stops on SIGTERM like the server.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The blocked signal stays pending instead of ending the process, and the loop looks for it
  // before each wait. The 100 ms timeout bounds how long an idle floor takes to notice.
  sigprocmask(SIG_BLOCK, &term, nullptr);
  epoll_event events[512];
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM)) break;
    const int n = ::epoll_wait(gEpoll, events, 512, 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd) {
        Accept(listenFd);
        continue;
      }
      Client* c = static_cast<std::size_t>(fd) < gClients.size() ? gClients[fd].get() : nullptr;
      if (c == nullptr) continue;
      if (events[i].events & EPOLLOUT) Flush(*c);
      // Must come after the flush, because ReadFrom may free the client.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(*c);
    }
    // One send per connection per wake-up, whatever number of lines it was given.
    for (Client* c : gDirty) {
      c->dirty = false;
      // With EPOLLOUT registered the socket was full, so the new bytes wait behind the older ones
      // for that event.
      if (!c->wantOut) Flush(*c);
    }
    gDirty.clear();
  }
  return 0;
}
