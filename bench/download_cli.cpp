// Runs one download with the transfer engine, for the benchmark and the crash test.
//
//   download_cli --url https://files.test/big.bin --out /tmp/x/big.bin
//                [--threads N] [--retries N] [--no-resume] [--ca FILE]
//                [--connect-to host:443:127.0.0.1:PORT]... [--public-root URL]
//                [--buffer BYTES] [--writeback-bytes BYTES] [--checkpoint-bytes BYTES]
//                [--progress]
//
// Exit status 0 when the file is in place, 2 when cancelled, 1 on any other failure; the last
// line of standard output says which ("completed <bytes> <ms>" or "failed <code> <detail>").
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/runtime.h"
#include "base/url.h"
#include "desktop_download/records.h"
#include "desktop_download/transfer.h"

namespace {

// Borrowed from the job in main, which owns the flag. It stays null until the job exists, hence
// the check in the handler.
std::atomic<bool>* g_cancel = nullptr;

// Runs in signal context, so it does no more than set the flag. The download ends through its
// normal error path, and main turns that into exit status 2.
void on_signal(int) {
  if (g_cancel) g_cancel->store(true);
}

// Exits with 64, EX_USAGE in sysexits.h, so a bad command line can be told from the statuses 0, 1
// and 2. Being noreturn, it lets main use its checked values without an else branch.
[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "download_cli: %s\n", message);
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qiv;
  std::string url_text, out, ca_file, public_root = "https://qiv.test/";
  std::vector<std::string> connect_to;
  DownloadSettings settings;
  download::TransferTuning tuning;
  bool progress = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures i by reference, so reading a value also moves the loop past it: with "--threads" at
    // i = 3, it returns argv[4] and the loop goes on at 5.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--url") url_text = value();
    else if (arg == "--out") out = value();
    else if (arg == "--threads") settings.threads = static_cast<uint8_t>(std::stoul(value()));
    else if (arg == "--retries") settings.retries = static_cast<uint8_t>(std::stoul(value()));
    else if (arg == "--no-resume") settings.resume = false;
    else if (arg == "--ca") ca_file = value();
    else if (arg == "--connect-to") connect_to.push_back(value());
    else if (arg == "--public-root") public_root = value();
    else if (arg == "--buffer") tuning.write_buffer = std::stoull(value());
    else if (arg == "--writeback-bytes") tuning.writeback_bytes = std::stoull(value());
    else if (arg == "--checkpoint-bytes") tuning.checkpoint_bytes = std::stoull(value());
    else if (arg == "--progress") progress = true;
    else usage(("unknown argument " + arg).c_str());
  }
  if (url_text.empty() || out.empty()) usage("--url and --out are required");
  // Checked once after the loop, so the order of the options does not matter. concurrentFiles has
  // no option here and keeps its default.
  if (!validate_download_settings(settings.threads, settings.concurrentFiles, settings.retries,
                                  settings.resume)) {
    usage("settings out of range");
  }
  auto url = Url::parse(url_text);
  auto root = Url::parse(public_root);
  if (!url || !root) usage("bad URL");

  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(60);
  options.max_idle_per_host = 16;
  options.user_agent = "QivVideoDesktop-cli";
  options.extra_ca_file = ca_file;
  options.connect_to = connect_to;
  auto client = http::Client::build(options);
  // Uses the "failed <code> <detail>" form too, so whoever reads the last line needs no special
  // case for a client that could not be built.
  if (!client.ok()) {
    std::printf("failed client %s\n", client.error().c_str());
    return 1;
  }

  // Declared before the job and env so that it is destroyed after them; env.run_blocking holds a
  // reference to it.
  Runtime runtime(1, 4);
  download::TransferJob job("0123456789abcdef0123456789abcdef", *url, out);
  job.settings = settings;
  // The stats are an object apart from the settings, and progress records are built from them, so
  // both figures are copied over.
  job.stats->threads = settings.threads;
  job.stats->maxRetries = settings.retries;
  // Set before the handlers are installed; the other way round, an early signal would find null
  // and be lost.
  g_cancel = job.cancel.get();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (progress) {
    // Progress goes to standard error, which keeps the result as the last line of standard output.
    job.on_progress = [&job](const download::ProgressEvent& e) {
      Json record =
          download::build_download_record(download::progress_record(job.id, "cli", e), *job.stats);
      std::fprintf(stderr, "%s\n", to_compact_json(record).c_str());
    };
  }

  download::TransferEnv env(*client, *root);
  env.run_blocking = [&runtime](std::function<void()> work) {
    runtime.spawn_blocking(std::move(work));
  };
  env.tuning = tuning;

  auto result = download::transfer_download(job, env);
  if (!result.ok()) {
    std::printf("failed %s %s\n", std::string(download::error_code_word(result.error())).c_str(),
                result.error().detail.c_str());
    std::fflush(stdout);
    // After Ctrl-C the line still starts with "failed"; the exit status 2 is what marks a
    // cancelled run.
    return result.error().kind == download::ErrorKind::Cancelled ? 2 : 1;
  }
  std::printf("completed %llu %llu resumed=%llu\n",
              static_cast<unsigned long long>(job.stats->downloaded.load()),
              static_cast<unsigned long long>(job.stats->elapsedMs.load()),
              static_cast<unsigned long long>(job.stats->resumedBytes.load()));
  std::fflush(stdout);
  return 0;
}
