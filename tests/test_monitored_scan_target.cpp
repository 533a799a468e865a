// The session's monitored scan target: a scan through it measures exactly
// what it measures without it, and what it publishes is what was read out.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "scan/FakeScanTarget.h"
#include "scan/Scans.h"
#include "session/MonitoredScanTarget.h"
#include "session/Publisher.h"

namespace {

using fei4::FakeChipModel;
using fei4::FakeScanTarget;
using fei4::ScanKind;
using fei4::ScanResult;
using fei4::ScanSettings;

constexpr int kReceiveTimeoutMs = 10000;

// The monitor's side: a bound PULL socket that collects decoded messages.
struct MonitorSocket {
  zmq::context_t context;
  zmq::socket_t socket{context, zmq::socket_type::pull};
  std::string endpoint;

  MonitorSocket() {
    socket.set(zmq::sockopt::linger, 0);
    socket.bind("tcp://127.0.0.1:*");
    endpoint = socket.get(zmq::sockopt::last_endpoint);
  }

  struct Message {
    nlohmann::json header;
    std::vector<zmq::message_t> arrays;
  };

  // Every message up to and with the first "end".
  std::vector<Message> untilEnd() {
    std::vector<Message> messages;
    socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
    while (true) {
      zmq::message_t first;
      if (!socket.recv(first)) {
        ADD_FAILURE() << "no end message";
        return messages;
      }
      Message message{nlohmann::json::parse(first.to_string()), {}};
      while (socket.get(zmq::sockopt::rcvmore)) {
        zmq::message_t part;
        static_cast<void>(socket.recv(part));
        message.arrays.push_back(std::move(part));
      }
      messages.push_back(std::move(message));
      if (messages.back().header["kind"] == "end") return messages;
    }
  }
};

ScanSettings settingsFor(ScanKind kind) {
  ScanSettings settings;
  settings.kind = kind;
  settings.region = {3, 6, 1, 40};
  settings.maskSteps = 4;
  settings.injections = 40;
  settings.pulserStart = 40;
  settings.pulserStop = 80;
  settings.pulserStep = 4;
  settings.triggers = 3000;
  return settings;
}

// Without ToT jitter, and with a pixel that fires on every random trigger:
// in scans whose every hit is certain (digital, ToT far above threshold,
// noise with that pixel) the fake chip answers the same whether a burst
// comes whole or in parts; near a threshold its random draws would fall
// differently.
FakeChipModel noisyChip() {
  FakeChipModel model;
  model.noiseMean = 0;
  model.noiseSigma = 0;
  model.totJitter = 0;
  model.noisyPixels = {{4, 10}};
  model.noisyHitProbability = 1;
  return model;
}

// The published scan, its parts cut small (2 ms interval).
ScanResult publishedScan(const ScanSettings& settings, fei4::Publisher& publisher, FakeChipModel model) {
  FakeScanTarget chip(model);
  fei4::MonitoredScanTarget monitored(chip, publisher, {"127.0.0.1:24", 1, 0}, std::chrono::milliseconds(2));
  monitored.begin(settings);
  const ScanResult result = fei4::runScan(monitored, settings, monitored.control({}));
  monitored.finish(result);
  return result;
}

// A published scan with the monitor reading as it goes, as fei4monitor does.
struct Watched {
  ScanResult result;
  std::vector<MonitorSocket::Message> messages;
  fei4::PublisherCounts counts;
};

Watched watchedScan(const ScanSettings& settings, FakeChipModel model) {
  MonitorSocket monitor;
  fei4::Publisher publisher(monitor.endpoint);
  Watched watched;
  std::thread reader([&] { watched.messages = monitor.untilEnd(); });
  watched.result = publishedScan(settings, publisher, model);
  reader.join();
  watched.counts = publisher.counts();
  return watched;
}

// Sequence numbers rise; the ones missing are exactly those the publisher
// counted as dropped (a slow machine may drop some, and must say so).
void expectDropsCountedOnBothSides(const Watched& watched) {
  const auto& messages = watched.messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().header.at("kind"), "start");
  EXPECT_EQ(messages.front().header.at("seq"), 0u);
  for (std::size_t i = 1; i < messages.size(); ++i)
    EXPECT_GT(messages[i].header.at("seq"), messages[i - 1].header.at("seq"));
  const std::uint64_t numbered = messages.back().header.at("seq").get<std::uint64_t>() + 1;
  EXPECT_EQ(numbered - messages.size(), watched.counts.dropped);
  EXPECT_EQ(messages.back().header.at("dropped"), watched.counts.dropped);
}

class MonitoredScans : public testing::TestWithParam<ScanKind> {};

TEST_P(MonitoredScans, MeasureWhatTheScanMeasuresAloneAndPublishItInOrder) {
  const ScanSettings settings = settingsFor(GetParam());
  FakeScanTarget alone(noisyChip());
  const ScanResult expected = fei4::runScan(alone, settings);
  const Watched watched = watchedScan(settings, noisyChip());
  const ScanResult& result = watched.result;

  EXPECT_EQ(result.outcome, expected.outcome);
  EXPECT_EQ(result.stepsDone, expected.stepsDone);
  EXPECT_EQ(result.totalHits, expected.totalHits);
  EXPECT_EQ(result.occupancy, expected.occupancy);
  EXPECT_EQ(result.totHistogram, expected.totHistogram);
  EXPECT_EQ(result.noisyPixels.size(), expected.noisyPixels.size());

  expectDropsCountedOnBothSides(watched);
  // The last map holds every hit read out, strays included.
  const MonitorSocket::Message* last = nullptr;
  for (const auto& message : watched.messages)
    if (message.header.at("kind") == "occupancy") last = &message;
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->arrays.size(), 1u);
  ASSERT_EQ(last->arrays[0].size(), 336u * 80u * 4u);
  const auto* counts = last->arrays[0].data<std::uint32_t>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 336u * 80u; ++i) total += counts[i];
  EXPECT_EQ(total, result.totalHits);
  EXPECT_GT(counts[(10 - 1) * 80 + (4 - 1)], 0u);
  EXPECT_EQ(watched.messages.back().header.at("outcome"), "complete");
  EXPECT_EQ(watched.messages.back().header.at("hits"), result.totalHits);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MonitoredScans,
                         testing::Values(ScanKind::Digital, ScanKind::Tot, ScanKind::Noise),
                         [](const testing::TestParamInfo<ScanKind>& info) {
                           return std::string(fei4::scanName(info.param));
                         });

TEST(MonitoredScanTarget, PublishesAFailedCallAndTheFailedEnd) {
  FakeChipModel model = noisyChip();
  model.failingCall = 3;
  const Watched watched = watchedScan(settingsFor(ScanKind::Digital), model);
  ASSERT_EQ(watched.result.outcome, fei4::ScanOutcome::Failed);

  expectDropsCountedOnBothSides(watched);
  int errors = 0;
  for (const auto& message : watched.messages) {
    if (message.header.at("kind") != "error") continue;
    ++errors;
    EXPECT_EQ(message.header.at("call"), "inject");
    EXPECT_FALSE(message.header.at("message").get<std::string>().empty());
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(watched.messages.back().header.at("outcome"), "failed");
}

TEST(MonitoredScanTarget, WithoutAMonitorTheScanRunsAndEveryMessageIsCountedUndelivered) {
  // A port nobody binds: the publisher queues a little, then drops. The
  // probe's context ends first, so its listener is closed, not closing.
  std::string endpoint;
  {
    MonitorSocket probe;
    endpoint = probe.endpoint;
  }
  fei4::Publisher publisher(endpoint);
  // Many steps, so more messages than the queue holds.
  const ScanResult result = publishedScan(settingsFor(ScanKind::Threshold), publisher, noisyChip());
  EXPECT_EQ(result.outcome, fei4::ScanOutcome::Complete);
  const fei4::PublisherCounts counts = publisher.counts();
  EXPECT_FALSE(counts.connected);
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_LE(counts.sent, static_cast<std::uint64_t>(fei4::Publisher::kQueuedMessages));
}

TEST(Publisher, RefusesAnEndpointZeroMqDoesNotTake) {
  for (const char* endpoint : {"", "nonsense", "tcp://", "udp://127.0.0.1:5600"})
    EXPECT_THROW(fei4::Publisher{endpoint}, std::invalid_argument) << endpoint;
}

}  // namespace
