// The update's download step against the loopback HTTPS server: the offered size against the
// server's length and the body itself, the SHA-256, the cancel, and the file removed after every
// failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop_update/state.h"
#include "desktop_update/task.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using qiv::testing::Behaviour;
using qiv::testing::Body;
using qiv::testing::Fault;
using qiv::testing::TestServer;

// Runs the package download and the signature fetch against a local HTTPS server that can be told
// to answer wrongly, then checks the returned error, the received bytes and the file on disk. The
// fixture owns the server, an app and the target path. A client is built from the server, and an
// offer is derived from the served body, so both agree until a case spoils one of them. The cancel
// test runs the download on a second thread and reaches it through the state object held by the
// app.
class UpdateDownloadTest : public ::testing::Test {
 public:
  // The image path is built from f.dir, so f must stay declared before image: members are
  // initialised in the order of their declarations.
  UpdateDownloadTest()
      : f({.main = false, .chrome = true, .sidebar = false}),
        image(f.dir.path() / "qiv-1.9.9.tar.xz") {}

  // The update client's rules, pointed at the test server.
  std::shared_ptr<http::Client> client() { return client_of(server); }
  // Takes the server as a parameter because the signature test makes a new one for each case
  // instead of using the member.
  static std::shared_ptr<http::Client> client_of(TestServer& server) {
    http::ClientOptions o;
    o.connect_timeout = 5s;
    o.read_timeout = 5s;
    o.https_only = true;
    auto built = http::Client::build(qiv::testing::test_server_options(server, std::move(o)));
    // A fatal ASSERT needs a void function, so this check is a non-fatal EXPECT.
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return *built;
  }

  static UpdateOffer offer_of(const Body& body) {
    return {"1.9.9", "qiv-1.9.9.tar.xz", "https://qiv.test/qiv-1.9.9.tar.xz", body.sha256(),
            body.size, "", false};
  }

  DesktopUpdateState& update() { return f.app->states().state<DesktopUpdateState>(); }

  // A missing file reads as an empty string, because the stream fails to open and yields no
  // characters.
  std::string image_bytes() const {
    std::ifstream in(image, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TestServer server;
  FeatureApp f;
  std::filesystem::path image;
};

TEST_F(UpdateDownloadTest, TheSizeAndHashRulesKeepOnlyTheOfferedPackage) {
  const Body body = Body::pattern(1 << 20, 7);
  struct Case {
    const char* name;
    Fault fault;
    // Added to the size in the offer, not to what the server sends. With a body of 1048576 bytes,
    // -10 offers 1048566; without a Content-Length, only counting the arriving bytes can reveal
    // the excess.
    int64_t offered_size_change;
    bool other_hash;
    std::optional<UpdateFailure> code;  // none: the package is kept
  } cases[] = {
      {"the offered package", Fault::None, 0, false, std::nullopt},
      {"a Content-Length above the offered size", Fault::None, -1, false, UpdateFailure::DownloadFailed},
      {"a Content-Length below the offered size", Fault::None, +1, false, UpdateFailure::DownloadFailed},
      {"a body longer than the offer, without Content-Length", Fault::NoContentLength, -10, false,
       UpdateFailure::DownloadFailed},
      {"a body shorter than the offer, without Content-Length", Fault::NoContentLengthShort, 0,
       false, UpdateFailure::DownloadFailed},
      {"a body cut short of its Content-Length", Fault::LongContentLength, +10, false,
       UpdateFailure::DownloadFailed},
      {"another SHA-256", Fault::None, 0, true, UpdateFailure::ChecksumMismatch},
      {"an error status", Fault::Status, 0, false, UpdateFailure::DownloadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour behaviour;
    behaviour.fault = c.fault;
    // Set for every case, yet the first one expects success, so the status takes effect only with
    // Fault::Status.
    behaviour.status = 404;
    server.serve("/qiv-1.9.9.tar.xz", body, behaviour);
    UpdateOffer offer = offer_of(body);
    offer.size = static_cast<uint64_t>(static_cast<int64_t>(offer.size) + c.offered_size_change);
    if (c.other_hash) offer.sha256 = std::string(64, '0');

    auto downloaded = download_update_package(*f.app, *client(), offer, image);
    if (c.code) {
      ASSERT_FALSE(downloaded.ok());
      EXPECT_EQ(downloaded.error(), *c.code);
      EXPECT_FALSE(std::filesystem::exists(image));
    } else {
      ASSERT_TRUE(downloaded.ok()) << update_failure_text(downloaded.error());
      EXPECT_EQ(image_bytes(), body.all());
      EXPECT_EQ(update().record.copy().received, body.size);
      // The kept package goes, so that the next case starts without a file at this path.
      std::filesystem::remove(image);
    }
  }
}

// The signature is looked up at the package's address with .sig appended. An absent, refused or
// overlong one is SignatureInvalid, while a broken transfer is DownloadFailed.
TEST_F(UpdateDownloadTest, TheDetachedSignatureIsFetchedBesideThePackage) {
  const Body package = Body::pattern(4096, 5);
  struct Case {
    const char* name;
    std::optional<Body> signature;  // none: not served
    Fault fault;
    std::optional<UpdateFailure> code;  // none: the signature's bytes come back
  } cases[] = {
      {"64 bytes", Body::pattern(64, 9), Fault::None, std::nullopt},
      {"not served", std::nullopt, Fault::None, UpdateFailure::SignatureInvalid},
      {"an error status", Body::pattern(64, 9), Fault::Status, UpdateFailure::SignatureInvalid},
      {"65 bytes", Body::pattern(65, 9), Fault::None, UpdateFailure::SignatureInvalid},
      {"cut short of its length", Body::pattern(64, 9), Fault::LongContentLength, UpdateFailure::DownloadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's server, so a signature served for one case cannot answer the "not
    // served" case.
    TestServer server;
    auto http = client_of(server);
    server.serve("/qiv-1.9.9.tar.xz", package);
    Behaviour behaviour;
    behaviour.fault = c.fault;
    behaviour.status = 404;
    if (c.signature) server.serve("/qiv-1.9.9.tar.xz.sig", *c.signature, behaviour);
    auto signature = fetch_package_signature(*f.app, *http, offer_of(package));
    if (c.code) {
      ASSERT_FALSE(signature.ok());
      EXPECT_EQ(signature.error(), *c.code);
    } else {
      ASSERT_TRUE(signature.ok()) << update_failure_text(signature.error());
      EXPECT_EQ(*signature, c.signature->all());
    }
  }
}

TEST_F(UpdateDownloadTest, ACancelDuringTheBodyEndsItAndRemovesTheFile) {
  const Body body = Body::pattern(8 << 20, 3);
  Behaviour slow;
  // 8 MiB at 256 KiB per second takes about 32 seconds, so the body is still arriving when the
  // cancel is sent.
  slow.bytes_per_second = 256 * 1024;
  server.serve("/qiv-1.9.9.tar.xz", body, slow);
  auto http = client();

  std::optional<Result<void, UpdateFailure>> downloaded;
  std::thread download([&] { downloaded = download_update_package(*f.app, *http, offer_of(body), image); });
  // The body has started to arrive when the cancel comes.
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Until the file exists, file_size returns a huge value and sets ec, so the error must keep the
  // loop waiting too.
  while (std::filesystem::file_size(image, ec) == 0 || ec) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  // Must not be an ASSERT: returning here would destroy a thread that is not joined and end the
  // process.
  EXPECT_GT(std::filesystem::file_size(image, ec), 0u);
  update().cancel_requested.store(true);
  download.join();

  // Written by the download thread and read only after join, so it needs no lock.
  ASSERT_TRUE(downloaded.has_value());
  ASSERT_FALSE(downloaded->ok());
  EXPECT_EQ(downloaded->error(), UpdateFailure::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(image));
}

// A read-only file system counts as a storage failure here, whereas the install tests below expect
// EROFS on the staging folder to give the manual outcome.
TEST(UpdateWriteErrorCode, OnlyADeniedPermissionIsNotWritable) {
  struct Case {
    int err;
    UpdateFailure code;
  } cases[] = {
      {EACCES, UpdateFailure::NotWritable},   {EPERM, UpdateFailure::NotWritable},
      {EROFS, UpdateFailure::StorageFailed},  {ENOSPC, UpdateFailure::StorageFailed},
      {EIO, UpdateFailure::StorageFailed},    {ENOENT, UpdateFailure::StorageFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(update_write_error_code(c.err), c.code);
  }
}

}  // namespace
}  // namespace qiv
