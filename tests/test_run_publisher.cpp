// The run's live messages as a monitor receives them: each chip's own part
// of the run histograms in the monitor's bins, the totals and rates, the
// throttle, and the run's start, failures and end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "data/RunHistograms.h"
#include "session/Publisher.h"
#include "session/RunPublisher.h"

namespace {

using fei4::RunHistograms;

// A received message: its header and its arrays' bytes by name.
struct Received {
  // The first frame, parsed as JSON: it carries the kind, the board, module, chip and scan, and,
  // for each array, its shape and dtype.
  nlohmann::json header;
  std::vector<std::vector<std::uint8_t>> arrays;

  template <typename T>
  std::vector<T> values(std::size_t index = 0) const {
    // Copies the frame's bytes into elements of T, as many as the byte count over sizeof(T): an
    // occupancy frame of 336 * 80 * 4 bytes gives 26880 values. at() throws when there is no array
    // at that index.
    std::vector<T> out(arrays.at(index).size() / sizeof(T));
    std::memcpy(out.data(), arrays.at(index).data(), arrays.at(index).size());
    return out;
  }
};

// The monitor's end, without Python: a bound PULL socket on loopback.
class Pull {
 public:
  Pull() {
    mSocket.set(zmq::sockopt::linger, 0);
    // A receive that gets nothing for 10 s returns empty, and until() turns that into a test
    // failure instead of a hang.
    mSocket.set(zmq::sockopt::rcvtimeo, 10000);
    // The system picks the port; endpoint() reads back the one it chose, and each test hands it to
    // its Publisher.
    mSocket.bind("tcp://127.0.0.1:*");
  }
  std::string endpoint() const { return mSocket.get(zmq::sockopt::last_endpoint); }

  // Messages until one of kind `last` (inclusive); a bounded wait for each.
  std::vector<Received> until(const std::string& last) {
    std::vector<Received> got;
    do {
      std::vector<zmq::message_t> frames;
      // recv_multipart gives no value when the receive times out, so waiting for `last` ends with
      // one failure.
      if (!zmq::recv_multipart(mSocket, std::back_inserter(frames))) {
        ADD_FAILURE() << "nothing came before '" << last << "'";
        break;
      }
      // Frame 0 is the header, and every later frame is copied out as one array.
      Received message{nlohmann::json::parse(frames.front().to_string()), {}};
      for (auto frame = frames.begin() + 1; frame != frames.end(); ++frame) {
        const auto* bytes = static_cast<const std::uint8_t*>(frame->data());
        message.arrays.emplace_back(bytes, bytes + frame->size());
      }
      got.push_back(std::move(message));
    } while (got.back().header["kind"] != last);
    return got;
  }

 private:
  zmq::context_t mContext;
  zmq::socket_t mSocket{mContext, zmq::socket_type::pull};
};

const Received& ofKind(const std::vector<Received>& messages, const std::string& kind) {
  for (const Received& message : messages)
    if (message.header["kind"] == kind) return message;
  // With no match, a static empty Received is returned after the failure so the caller still gets
  // a reference; it has no header content and no arrays.
  static const Received none;
  ADD_FAILURE() << "no '" << kind << "' message";
  return none;
}

// Sets the channel, position, ToT and relative BCID of a hit and zeroes the rest; each cast keeps
// only the low bits of a value too wide for its field.
fei4::EventHit hit(int channel, int column, int row, int tot, int relativeBcid) {
  fei4::EventHit h{};
  h.channel = static_cast<std::uint8_t>(channel);
  h.column = static_cast<std::uint8_t>(column);
  h.row = static_cast<std::uint16_t>(row);
  h.tot = static_cast<std::uint8_t>(tot);
  h.relativeBcid = static_cast<std::uint8_t>(relativeBcid);
  return h;
}

fei4::BuiltEvent event(int channel, int lv1id) {
  fei4::BuiltEvent e{};
  e.channel = static_cast<std::uint8_t>(channel);
  e.lv1id = static_cast<std::uint8_t>(lv1id);
  return e;
}

fei4::Cluster cluster(int channel, int size, float charge) {
  fei4::Cluster c{};
  c.channel = static_cast<std::uint8_t>(channel);
  c.size = static_cast<std::uint16_t>(size);
  c.charge = charge;
  return c;
}

// Chip 2 and chip 5 with different runs: what chip 2's messages show must
// be chip 2's alone.
RunHistograms twoChips() {
  // Chip 2 gets three hits, two events and three clusters, and chip 5 one of each. A count of 4
  // hits or 3 triggers in chip 2's messages would therefore show chip 5 mixed in.
  fei4::EventBlock block;
  block.hits = {hit(2, 1, 1, 16, 0), hit(2, 80, 336, 1, 15), hit(2, 80, 336, 5, 3), hit(5, 40, 100, 7, 7)};
  block.events = {event(2, 0), event(2, 31), event(5, 4)};
  RunHistograms histograms;
  histograms.fill(block, {cluster(2, 1, 250.0f), cluster(2, 2, 1e9f), cluster(2, 64, NAN), cluster(5, 3, 800.0f)});
  return histograms;
}

TEST(RunPublisher, SendsEachChipsOwnHistogramsInTheMonitorsBins) {
  Pull monitor;
  fei4::Publisher publisher(monitor.endpoint(), "test/1");
  fei4::RunPublisher run(publisher, "10.0.0.7:24", "run 12", 1);
  const RunHistograms histograms = twoChips();
  run.start(2);
  ASSERT_TRUE(run.publish(2, histograms));
  run.error(2, "readout", "link lost");
  run.end(2, histograms, "failed", "link lost");
  const std::vector<Received> got = monitor.until("end");

  for (const Received& message : got) {
    EXPECT_EQ(message.header["board"], "10.0.0.7:24");
    EXPECT_EQ(message.header["module"], 1);
    EXPECT_EQ(message.header["chip"], 2);
    EXPECT_EQ(message.header["scan"], "run 12");
  }
  EXPECT_EQ(got.front().header["kind"], "start");

  const Received& occupancy = ofKind(got, "occupancy");
  // Rows by columns: pixel (column c, row r), both counted from 1, sits at (r - 1) * 80 + (c - 1).
  // Column 80, row 336 is 335 * 80 + 79 = 26879, the last element.
  EXPECT_EQ(occupancy.header["arrays"][0]["shape"], nlohmann::json({336, 80}));
  EXPECT_EQ(occupancy.header["arrays"][0]["dtype"], "<u4");
  EXPECT_EQ(occupancy.header["hits"], 3);
  EXPECT_EQ(occupancy.header["triggers"], 2);
  std::vector<std::uint32_t> pixels = occupancy.values<std::uint32_t>();
  ASSERT_EQ(pixels.size(), 336u * 80u);
  EXPECT_EQ(pixels[0], 1u);                 // column 1, row 1
  EXPECT_EQ(pixels[335 * 80 + 79], 2u);     // column 80, row 336
  // Chip 5's hit at column 40, row 100 would land at 99 * 80 + 39 = 7959, which must stay empty.
  EXPECT_EQ(pixels[99 * 80 + 39], 0u);      // chip 5's pixel
  std::uint64_t total = 0;
  for (std::uint32_t count : pixels) total += count;
  EXPECT_EQ(total, 3u);

  struct Expected {
    const char* kind;
    std::vector<std::pair<std::size_t, std::uint64_t>> filled;  // bin, count; all others 0
    std::size_t bins;
  };
  // ToT and cluster size go to value minus one, relative BCID and LV1ID to the value itself, and
  // charge to a 500 e bin. There, 250 e lands in bin 0 and 1e9 e in the last bin, 200.
  const Expected expected[] = {
      {"tot", {{0, 1}, {4, 1}, {15, 1}}, 16},                   // ToT 1, 5, 16
      {"cluster_size", {{0, 1}, {1, 1}, {63, 1}}, 64},          // sizes 1, 2, 64
      {"cluster_charge", {{0, 1}, {200, 1}}, 201},              // 250 e, above the range; NaN left out
      {"relative_bcid", {{0, 1}, {3, 1}, {15, 1}}, 16},
      {"lv1id", {{0, 1}, {31, 1}}, 32},
  };
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.kind);
    const Received& message = ofKind(got, want.kind);
    EXPECT_EQ(message.header["arrays"][0]["dtype"], "<u8");
    std::vector<std::uint64_t> bins = message.values<std::uint64_t>();
    ASSERT_EQ(bins.size(), want.bins);
    // The whole expected vector is built, so a stray count in any unlisted bin fails the
    // comparison.
    std::vector<std::uint64_t> wanted(want.bins, 0);
    for (const auto& [bin, count] : want.filled) wanted[bin] = count;
    EXPECT_EQ(bins, wanted);
  }
  EXPECT_EQ(ofKind(got, "cluster_charge").header["bin_width"], 500.0);
  EXPECT_EQ(ofKind(got, "error").header["message"], "link lost");
  // The end repeats chip 2's final totals alongside the outcome passed to end().
  const Received& end = got.back();
  EXPECT_EQ(end.header["outcome"], "failed");
  EXPECT_EQ(end.header["hits"], 3);
  EXPECT_EQ(end.header["triggers"], 2);
}

TEST(RunPublisher, SendsAtMostOncePerIntervalChipsTakingTurnsAndRatesFromTheChange) {
  Pull monitor;
  fei4::Publisher publisher(monitor.endpoint(), "test/2");
  // With an hour's interval, only a chip's first publication can pass the interval check within
  // this test.
  fei4::RunPublisher run(publisher, "b:24", "run", 0, std::chrono::hours(1));
  RunHistograms histograms = twoChips();
  EXPECT_TRUE(run.publish(5, histograms));
  EXPECT_FALSE(run.publish(5, histograms)) << "within the interval it must skip";
  // Refused although chip 2 has never published: the chips take turns rather than each keeping its
  // own interval.
  EXPECT_FALSE(run.publish(2, histograms)) << "chip 2 must wait for its turn, not follow at once";

  // Three more hits and one more event on chip 5.
  fei4::EventBlock more;
  more.hits = {hit(5, 1, 1, 2, 0), hit(5, 1, 2, 2, 0), hit(5, 1, 3, 2, 0)};
  more.events = {event(5, 9)};
  // fill() adds to the counts already held, so chip 5 goes from 1 hit and 1 event to 4 and 2; no
  // clusters are added.
  histograms.fill(more, {});
  run.end(5, histograms, "complete", "");  // waits its turn, at most a moment
  const std::vector<Received> got = monitor.until("end");

  std::vector<nlohmann::json> rates;
  std::vector<int> occupancies;
  for (const Received& message : got) {
    if (message.header["kind"] == "rates") rates.push_back(message.header);
    if (message.header["kind"] == "occupancy") occupancies.push_back(message.header["chip"].get<int>());
  }
  EXPECT_EQ(occupancies, std::vector<int>({5, 5}));
  ASSERT_EQ(rates.size(), 1u);  // none on a chip's first publication: no interval yet
  const double seconds = rates[0]["interval_s"].get<double>();
  EXPECT_GT(seconds, 0.0);
  // Rates are the change since the chip's previous publication divided by interval_s, so rate
  // times interval gives back the 3 added hits however long the interval was.
  EXPECT_NEAR(rates[0]["hit_rate"].get<double>() * seconds, 3.0, 1e-6);
  EXPECT_NEAR(rates[0]["trigger_rate"].get<double>() * seconds, 1.0, 1e-6);
  EXPECT_EQ(got.back().header["hits"], 4);
}

// Eight chips published after every batch of a busy run, with a monitor
// reading: taking turns, none of the messages is dropped.
TEST(RunPublisher, EightChipsPublishedAfterEveryBatchLoseNothing) {
  Pull monitor;
  fei4::Publisher publisher(monitor.endpoint(), "test/3");
  // A 40 ms interval against at least 400 ms of batches leaves room for several rounds of turns.
  fei4::RunPublisher run(publisher, "b:24", "run", 0, std::chrono::milliseconds(40));
  const RunHistograms histograms = twoChips();
  std::vector<Received> got;
  // The reader drains the socket while publishing goes on. Each of its eight until("end") calls
  // stops at the next end message, so together they collect everything through the eighth end.
  std::thread reader([&] {
    for (int chip = 0; chip < fei4::kChannels; ++chip) {
      std::vector<Received> part = monitor.until("end");
      got.insert(got.end(), part.begin(), part.end());
    }
  });
  for (int chip = 0; chip < fei4::kChannels; ++chip) run.start(chip);
  int sets = 0;
  for (int batch = 0; batch < 400; ++batch) {
    // publish() returns whether it sent, and the count of accepted calls must exceed the number of
    // chips.
    for (int chip = 0; chip < fei4::kChannels; ++chip) sets += run.publish(chip, histograms) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int chip = 0; chip < fei4::kChannels; ++chip) run.end(chip, histograms, "complete", "");
  reader.join();
  const fei4::PublisherCounts counts = publisher.counts();
  EXPECT_GT(sets, fei4::kChannels);
  EXPECT_EQ(counts.dropped, 0u);
  // Every message the publisher counts as sent reached the monitor, and none was counted as
  // dropped.
  EXPECT_EQ(got.size(), counts.sent);
}

}  // namespace
