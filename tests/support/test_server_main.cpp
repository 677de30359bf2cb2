// The loopback test server as a process, for the crash test and the benchmark.
//
//   download_test_server --size BYTES [--path /big.bin] [--seed N] [--rate BYTES_PER_S]
//                        [--etag '"v1"'] [--port P] --ca-out FILE
//
// Writes the CA certificate to --ca-out, prints "port <n> sha256 <hex>" on one line and serves
// until SIGTERM or SIGINT.
//
//   download_test_server --size BYTES [--seed N] --check-record RECORD --check-part PART
//
// Checks instead that every byte a resume record claims is in the part file as served; prints
// "claimed <bytes>" and exits 0, or exits 1 naming the first wrong segment.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/files.h"
#include "desktop_download/resume.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
  using namespace qiv::testing;
  uint64_t size = 0;
  uint32_t seed = 1;
  uint16_t port = 0;
  std::string path = "/big.bin", ca_out, check_record, check_part;
  Behaviour behaviour;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--size") size = std::stoull(value);
    else if (arg == "--path") path = value;
    else if (arg == "--seed") seed = static_cast<uint32_t>(std::stoul(value));
    else if (arg == "--rate") behaviour.bytes_per_second = std::stoull(value);
    else if (arg == "--etag") behaviour.etag = value;
    else if (arg == "--port") port = static_cast<uint16_t>(std::stoul(value));
    else if (arg == "--ca-out") ca_out = value;
    else if (arg == "--check-record") check_record = value;
    else if (arg == "--check-part") check_part = value;
    else {
      std::fprintf(stderr, "download_test_server: unknown argument %s\n", arg.c_str());
      return 64;
    }
  }
  if (!check_record.empty()) {
    auto text = qiv::read_file(check_record);
    auto record = text ? qiv::download::parse_resume_record(*text) : std::nullopt;
    if (!record) {
      std::printf("claimed 0 (no valid record)\n");
      return 0;
    }
    auto part = qiv::read_file(check_part);
    if (!part) {
      std::printf("record without part file\n");
      return 1;
    }
    Body body = Body::pattern(size, seed);
    uint64_t claimed = 0;
    for (const auto& s : record->segments) {
      size_t length = static_cast<size_t>(s.next - s.start);
      if (s.start + length > part->size() ||
          part->compare(s.start, length, body.slice(s.start, length)) != 0) {
        std::printf("segment %llu-%llu claims bytes up to %llu that are not in the part file\n",
                    static_cast<unsigned long long>(s.start),
                    static_cast<unsigned long long>(s.end),
                    static_cast<unsigned long long>(s.next));
        return 1;
      }
      claimed += length;
    }
    std::printf("claimed %llu\n", static_cast<unsigned long long>(claimed));
    return 0;
  }
  if (ca_out.empty()) {
    std::fprintf(stderr, "download_test_server: --ca-out is required\n");
    return 64;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  TestServer server({"localhost", "files.test", "cdn.test", "qiv.test"}, port);
  Body body = Body::pattern(size, seed);
  std::string digest = body.sha256();
  server.serve(path, body, behaviour);
  {
    std::ofstream ca(ca_out, std::ios::trunc);
    ca << server.certificates().ca_pem;
  }
  std::printf("port %u sha256 %s\n", server.port(), digest.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return 0;
}
