// Process entry: work out where the configuration lives, block signals, fork once into the
// background, run the chat server until SIGTERM.
#include <clocale>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/settings.h"
#include "app/chat_server.h"

namespace {

volatile sig_atomic_t StopFlag = 0;
volatile sig_atomic_t HangUpFlag = 0;

void SignalHandler(int signalNumber) {
  if (signalNumber == SIGHUP) HangUpFlag = 1;
  if (signalNumber == SIGTERM) StopFlag = 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string appDir = korvane::AppDirFromArgv0(argc > 0 && argv[0] ? argv[0] : "");
  const std::string configPath = korvane::ConfigPathFor(appDir);

  // The word filter folds letter case with the host's character mapping, as operators expect of
  // words outside ASCII in a single-byte locale.
  std::setlocale(LC_CTYPE, "");

  // Every thread inherits this mask, so no worker or loop ever takes a signal. SIGTERM and SIGHUP
  // are blocked too: the main thread takes them with sigwait, so a signal sent to the process is
  // never caught by another thread instead (one aimed at a single other thread stays pending).
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig = 1; sig <= 32; ++sig) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  const pid_t pid = fork();
  if (pid > 0) _exit(0);

  std::unique_ptr<korvane::TKorvaneSocket> chatServer;
  try {
    chatServer = std::make_unique<korvane::TKorvaneSocket>(appDir, configPath);
  } catch (...) {
    _exit(0);  // cannot listen or start: end silently
  }

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGHUP);
  while (!StopFlag) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig == SIGHUP) HangUpFlag = 0;  // a hang-up has no other effect
    if (sig == SIGTERM) StopFlag = 1;
  }
  chatServer.reset();
  return 0;
}
