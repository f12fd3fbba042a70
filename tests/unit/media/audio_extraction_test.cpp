/*
 * Checks the way from a media file to a 16 kHz mono WAV, from the inside out. Plain float buffers
 * test the resampler, a scripted AudioTrackInput tests the loop that reads, decodes and writes,
 * and packets from libopus's encoder test the Opus decoder. The last fixture runs the whole
 * extraction on files made by ffmpeg and espeak-ng, which must be installed. Results are judged by
 * reading the written WAV back, including after failures, since the header must then still fit the
 * samples.
 */
#include "media/audio_extraction.h"

#include <opus/opus.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/local_opus.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

// ---------------------------------------------------------------------------------------------------------
// Mix-down and resampling.

std::vector<std::int16_t> resample(std::vector<float> const& interleaved, unsigned channels, std::uint32_t rate) {
  // Feeds everything in one call to a fresh resampler. The division drops a last frame that lacks
  // a channel.
  MonoResampler resampler;
  std::vector<std::int16_t> out;
  resampler.feed(interleaved.data(), interleaved.size() / channels, channels, rate, out);
  return out;
}

TEST(AudioResampling, SixteenKilohertzPassesThroughAndOtherRatesInterpolate) {
  // Samples are scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384, and -0.25 gives
  // -8191.75 and so -8192.
  EXPECT_EQ(resample({0.0f, 0.5f, -0.25f}, 1, 16'000), (std::vector<std::int16_t>{0, 16384, -8192}));
  // 8 kHz: after the first frame, one sample halfway and one on each frame.
  EXPECT_EQ(resample({0.0f, 0.5f, 1.0f}, 1, 8'000), (std::vector<std::int16_t>{0, 8192, 16384, 24575, 32767}));
  // Full scale and beyond, rounding halves away from zero.
  EXPECT_EQ(resample({1.0f, -1.0f, 1.5f, -2.0f}, 1, 16'000), (std::vector<std::int16_t>{32767, -32767, 32767, -32767}));

  // 44.1 kHz: about N × 16000 / 44100 samples, the first equal to the first frame.
  std::vector<float> tone(44'100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * std::numbers::pi * 440 * i / 44'100.0);
  // The sine starts at 0, which an output of silence would match as well. Another first value
  // makes the check on down.front() mean something.
  tone[0] = 0.25f;
  auto const down = resample(tone, 1, 44'100);
  EXPECT_NEAR(static_cast<double>(down.size()), 16'000.0, 1.0);
  EXPECT_EQ(down.front(), MonoResampler::quantize(0.25f));

  // Two equal channels give what one gives.
  std::vector<float> stereo;
  // The average of two equal samples is that same sample, so the outputs can be compared exactly.
  // A sum in place of an average would come out twice as loud.
  for (float v : tone) {
    stereo.push_back(v);
    stereo.push_back(v);
  }
  EXPECT_EQ(resample(stereo, 2, 44'100), down);
}

TEST(AudioResampling, StateCarriesAcrossBuffers) {
  MonoResampler whole;
  MonoResampler pieces;
  std::vector<float> frames;
  for (int i = 0; i < 1000; ++i) frames.push_back(static_cast<float>(i % 97) / 97.0f);
  std::vector<std::int16_t> a;
  std::vector<std::int16_t> b;
  whole.feed(frames.data(), frames.size(), 1, 22'050, a);
  // 333 frames at 22,050 Hz are about 241.6 output samples, so the cut falls between two of them.
  // The second call can match the uncut run only if the resampler keeps its last frame and its
  // fractional position.
  pieces.feed(frames.data(), 333, 1, 22'050, b);
  pieces.feed(frames.data() + 333, frames.size() - 333, 1, 22'050, b);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------------------------
// The extraction loop over a scripted input.

struct ScriptedPacket {
  // The defaults describe a good packet of 16 kHz mono, so a table row names just what differs.
  AudioTrackInput::Step read = AudioTrackInput::Step::Ok;
  AudioTrackInput::Step decode = AudioTrackInput::Step::Ok;
  unsigned channels = 1;
  std::uint32_t rate = 16'000;
  std::vector<float> samples;
  // Runs when the packet is taken, before its result is returned, which lets a test change
  // something in the middle of the loop.
  std::function<void()> on_read;
};

class ScriptedInput final : public AudioTrackInput {
 public:
  explicit ScriptedInput(std::deque<ScriptedPacket> packets) : packets_(std::move(packets)) {}
  Step read_packet() override {
    // An exhausted script keeps answering End, so the loop stops in the ordinary way.
    if (packets_.empty()) return Step::End;
    current_ = std::move(packets_.front());
    packets_.pop_front();
    if (current_.on_read) current_.on_read();
    return current_.read;
  }
  Step decode_packet(DecodedAudio& out) override {
    // Leaves `out` untouched for any result but Ok, so the caller has to go by the returned step.
    if (current_.decode != Step::Ok) return current_.decode;
    out.produced = true;
    out.channels = current_.channels;
    out.sample_rate = current_.rate;
    out.samples = current_.samples;
    return Step::Ok;
  }

 private:
  std::deque<ScriptedPacket> packets_;
  ScriptedPacket current_;
};

struct WavFile {
  // The fixed text parts of the header joined together, to be compared in one go.
  std::string riff;
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
};

// Reads four bytes with the lowest first, starting from the top one. The bytes 80 3E 00 00 give
// 0x3E80, or 16000. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// over the rest.
std::uint32_t u32_at(std::string const& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

WavFile read_wav(fs::path const& path) {
  std::string const bytes = read_file_text(path).value();
  EXPECT_GE(bytes.size(), 44u);
  WavFile wav;
  // Takes "RIFF" at 0, "WAVEfmt " at 8 and "data" at 36, skipping the size fields between them.
  wav.riff = bytes.substr(0, 4) + bytes.substr(8, 8) + bytes.substr(36, 4);
  wav.riff_size = u32_at(bytes, 4);
  wav.data_size = u32_at(bytes, 40);
  // PCM, one channel, 16,000 samples and 32,000 bytes a second, two bytes per frame, 16 bits per
  // sample. The length is given because the literal contains NUL bytes.
  EXPECT_EQ(bytes.substr(20, 16), std::string("\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 16));
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    // The low byte comes first, and the cast restores the sign: 00 E0 becomes 0xE000, which is
    // -8192.
    wav.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                    (static_cast<unsigned char>(bytes[at + 1]) << 8)));
  }
  return wav;
}

TEST(AudioExtractionLoop, TheLoopsRulesOverAScriptedInput) {
  TempDir temp;
  fs::path const out = temp.path() / "out.wav";
  std::atomic<bool> cancel{false};
  using Step = AudioTrackInput::Step;
  struct Case {
    char const* name;
    std::deque<ScriptedPacket> packets;
    // Counted in samples of the output at 16 kHz.
    std::uint64_t cap;
    std::string failure;  // empty = success
    // What the file must hold even when the extraction fails: samples written before the failure
    // stay in it.
    std::vector<std::int16_t> samples;
  };
  // In the first row the sample 8192 lies halfway between the frames on either side of the corrupt
  // packet. In "one more fails" the packet that crosses the cap is left out whole, although its
  // 0.4 would still have fitted. "nothing heard" shows that skipping corrupt packets until the end
  // is a failure, not an empty success. The last row averages 0.2 and 0.4 to 0.3, or 9830, and
  // drops the lone 0.9.
  std::vector<Case> const cases = {
      {"a corrupt packet is skipped and interpolation goes on across it",
       {{.rate = 8'000, .samples = {0.0f}}, {.decode = Step::Corrupt}, {.rate = 8'000, .samples = {0.5f}}},
       100, "", {0, 8192, 16384}},
      {"exactly the cap passes", {{.samples = {0.1f, 0.2f, 0.3f}}, {.samples = {0.4f}}}, 4, "", {3277, 6553, 9830, 13107}},
      {"one more fails", {{.samples = {0.1f, 0.2f, 0.3f}}, {.samples = {0.4f, 0.5f}}}, 4, std::string(kAudioTooLongText), {3277, 6553, 9830}},
      {"no channels", {{.channels = 0, .samples = {0.1f}}}, 100, std::string(kAudioChannelsText), {}},
      {"no rate", {{.rate = 0, .samples = {0.1f}}}, 100, std::string(kAudioSampleRateText), {}},
      {"a read failure", {{.samples = {0.1f}}, {.read = Step::ReadFailed}}, 100, std::string(kAudioReadText), {3277}},
      {"a decode failure", {{.decode = Step::DecodeFailed}}, 100, std::string(kAudioDecodeText), {}},
      {"nothing heard", {{.decode = Step::Corrupt}}, 100, std::string(kAudioSilentText), {}},
      {"a trailing partial frame is dropped", {{.channels = 2, .samples = {0.2f, 0.4f, 0.9f}}}, 100, "", {9830}},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(write_file(out, "an older file that is longer than a header"));  // overwritten
    ScriptedInput input(c.packets);
    auto const extracted = extract_track_to_wav(input, out, cancel, {.max_samples = c.cap});
    EXPECT_EQ(extracted ? std::string() : extracted.error(), c.failure) << c.name;
    // Read back for failures too, so both sizes in the header must be right on every way out of
    // the loop.
    WavFile const wav = read_wav(out);
    EXPECT_EQ(wav.riff, "RIFFWAVEfmt data") << c.name;
    EXPECT_EQ(wav.samples, c.samples) << c.name;
    EXPECT_EQ(wav.data_size, 2 * wav.samples.size()) << c.name;
    // The RIFF size leaves out its own first 8 bytes: a header of 44 minus 8 is 36, plus the data.
    EXPECT_EQ(wav.riff_size, 36 + wav.data_size) << c.name;
  }
}

TEST(AudioExtractionLoop, ACancelStopsBeforeTheNextPacketAndKeepsAValidHeader) {
  TempDir temp;
  fs::path const out = temp.path() / "out.wav";
  std::atomic<bool> cancel{false};
  // The flag is set while the second packet is being read. That packet is still decoded and
  // written, and the third is not taken, which makes 5000 + 10 samples.
  ScriptedInput input({{.samples = std::vector<float>(5000, 0.25f)},
                       {.samples = std::vector<float>(10, 0.5f), .on_read = [&] { cancel = true; }},
                       {.samples = std::vector<float>(10, 0.75f)}});
  auto const extracted = extract_track_to_wav(input, out, cancel);
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error(), kAudioCancelledText);
  WavFile const wav = read_wav(out);
  EXPECT_EQ(wav.samples.size(), 5010u);
  EXPECT_EQ(wav.data_size, 2 * 5010u);
}

// ---------------------------------------------------------------------------------------------------------
// The Opus decoder, fed with packets of libopus's own encoder.

std::vector<std::uint8_t> opus_header(std::uint16_t pre_skip, std::size_t size = 19) {
  // Eight bytes of magic, a version, the channel count, then the pre-skip with its low byte first:
  // 312 is 0x0138 and is stored as 38 01. The size can cut the header short as well as fill it up.
  std::vector<std::uint8_t> header = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1,
                                      static_cast<std::uint8_t>(pre_skip & 0xFF), static_cast<std::uint8_t>(pre_skip >> 8)};
  header.resize(size, 0);
  return header;
}

// One encoded packet of `frames` frames of a tone.
std::vector<std::uint8_t> encode(std::uint32_t rate, int channels, int frames) {
  // A new encoder for each call, so every packet is the first of its own stream. `frames` counts
  // per channel, while the buffer holds the interleaved samples of all channels.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<float> pcm(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  std::vector<std::uint8_t> packet(4000);
  int const size = opus_encode_float(encoder, pcm.data(), frames, packet.data(), static_cast<opus_int32>(packet.size()));
  opus_encoder_destroy(encoder);
  EXPECT_GT(size, 0);
  // A failed EXPECT does not stop the function, and libopus reports errors as negative numbers.
  // Without the max, such a number would turn into an enormous size here.
  packet.resize(static_cast<std::size_t>(std::max(size, 0)));
  return packet;
}

std::unique_ptr<LocalOpusDecoder> opus_decoder(std::uint32_t rate, unsigned channels, std::vector<std::uint8_t> header = {}) {
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and a null
  // pointer handed back.
  auto decoder = LocalOpusDecoder::create({channels, rate, std::move(header)});
  EXPECT_TRUE(decoder) << (decoder ? "" : decoder.error());
  return decoder ? std::move(*decoder) : nullptr;
}

TEST(LocalOpus, ConstructionChecksChannelsAndRate) {
  struct Case {
    unsigned channels;
    std::uint32_t rate;
    std::string_view failure;
  };
  // The row with six channels and no rate shows the order of the checks: a missing rate is
  // reported before an unsupported channel count. 44,100 Hz is refused because libopus does not
  // decode at that rate.
  for (auto const& [channels, rate, failure] : std::vector<Case>{{1, 48'000, ""},
                                                                  {2, 16'000, ""},
                                                                  {6, 48'000, kOpusUnsupportedChannelsText},
                                                                  {0, 48'000, kOpusChannelsRequiredText},
                                                                  {6, 0, kOpusSampleRateRequiredText},
                                                                  {1, 0, kOpusSampleRateRequiredText},
                                                                  {2, 44'100, kOpusUnsupportedRateText}}) {
    auto const decoder = LocalOpusDecoder::create({channels, rate, {}});
    EXPECT_EQ(decoder ? std::string_view() : std::string_view(decoder.error()), failure) << channels << " " << rate;
  }
  // Eleven bytes end in the middle of the pre-skip, which then counts as 0. Twelve are enough to
  // read it, even without the rest of the usual 19.
  EXPECT_EQ(opus_decoder(48'000, 1, opus_header(312, 11))->pre_skip(), 0u);
  EXPECT_EQ(opus_decoder(48'000, 1, opus_header(312, 12))->pre_skip(), 312u);
}

TEST(LocalOpus, PreSkipTrimsTheFirstDecodedPacketOnly) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t pre_skip;
    std::uint64_t first;
  };
  // The pre-skip is counted at 48 kHz and scaled to the decoder's rate: 312 becomes 104 at 16 kHz,
  // which leaves 216 of the packet's 320 frames. A pre-skip of 2000 is more than the 960 frames of
  // one packet. It empties that packet, and what remains of it is not taken from the next.
  for (auto const& [rate, pre_skip, first] : std::vector<Case>{{48'000, 312, 960 - 312}, {16'000, 312, 320 - 104}, {48'000, 2000, 0}}) {
    auto decoder = opus_decoder(rate, 2, opus_header(pre_skip));
    // A fiftieth of a second, so one frame of 20 ms.
    auto const packet = encode(rate, 2, static_cast<int>(rate / 50));
    ASSERT_TRUE(decoder->decode({packet}));
    EXPECT_EQ(decoder->frames(), first) << rate << " " << pre_skip;
    ASSERT_TRUE(decoder->decode({packet}));
    EXPECT_EQ(decoder->frames(), rate / 50) << rate << " " << pre_skip;
  }
}

TEST(LocalOpus, BufferReuseTrimsAndBrokenPackets) {
  auto decoder = opus_decoder(48'000, 1);
  auto const full = encode(48'000, 1, 960);
  auto const half = encode(48'000, 1, 480);
  ASSERT_TRUE(decoder->decode({full}));
  EXPECT_EQ(decoder->capacity(), 960u);
  ASSERT_TRUE(decoder->decode({half}));
  EXPECT_EQ(decoder->capacity(), 480u);
  // Taken after the change from 960 to 480 frames, since a new size may bring a new buffer. As
  // long as the size stays the same the memory must too.
  float const* plane = decoder->planes()[0].data();
  ASSERT_TRUE(decoder->decode({half}));
  EXPECT_EQ(decoder->planes()[0].data(), plane);  // reused

  // Trims may add up to more than the packet's 480 frames; the result is then empty and not an
  // error. With 100 and 80 the count is 480 - 180 = 300.
  ASSERT_TRUE(decoder->decode({half, 0, 1000}));
  EXPECT_EQ(decoder->frames(), 0u);
  ASSERT_TRUE(decoder->decode({half, 100, 80}));
  EXPECT_EQ(decoder->frames(), 300u);

  auto const empty = decoder->decode({std::span<std::uint8_t const>()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kOpusPacketEmptyText);
  // The low two bits of an Opus packet's first byte say how its frames are packed. Code 1 means
  // two frames of equal size, and the three bytes that follow cannot be halved.
  std::vector<std::uint8_t> const odd = {static_cast<std::uint8_t>((full[0] & 0xFC) | 1), 1, 2, 3};
  auto const broken = decoder->decode({odd});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "opus: uneven payload");
  // A refused packet must not spoil the decoder: the next good one decodes in full.
  ASSERT_TRUE(decoder->decode({full}));
  EXPECT_EQ(decoder->frames(), 960u);
}

TEST(LocalOpus, PacketFaultsByStructure) {
  // The upper five bits of the first byte select the coding mode and frame length. The rows below
  // add the packing code, 0 to 3, in the low two bits.
  std::uint8_t const celt20 = 31 << 3;  // 20 ms frames
  struct Case {
    std::vector<std::uint8_t> packet;
    std::string_view fault;
  };
  // One leading byte and 1276 of payload, one more than the 1275 an Opus frame may have.
  std::vector<std::uint8_t> big(1277, 0);
  big[0] = celt20;
  int row = 0;
  // With code 2 a length precedes the first frame: 9 exceeds the one byte left, and 253 would need
  // a second length byte. With code 3 a count byte follows, with 0x40 for padding and 0x80 for
  // frames of different size. Seven frames of 20 ms exceed the 120 ms allowed. A padding byte of
  // 255 asks for another one. In the last row the first of two frames is one byte long, so 5 and 6
  // make one frame each.
  for (auto const& [packet, fault] : std::vector<Case>{
           {{}, "opus: packet empty"},
           {{celt20, 1, 2}, ""},
           {big, "opus: frame too large"},
           {{celt20 | 1, 1, 2, 3}, "opus: uneven payload"},
           {{celt20 | 2, 9, 1}, "opus: invalid frame length"},
           {{celt20 | 2, 253}, "opus: invalid frame length"},
           {{celt20 | 3}, "opus: invalid frame count"},
           {{celt20 | 3, 0}, "opus: invalid frame count"},
           {{celt20 | 3, 7}, "opus: invalid frame count"},  // 140 ms
           {{celt20 | 3, 0x40 | 2, 255}, "opus: invalid padding"},
           {{celt20 | 3, 0x40 | 2, 9, 1}, "opus: invalid padding"},
           {{celt20 | 3, 2, 1, 2, 3}, "opus: invalid cbr payload"},
           {{celt20 | 3, 0x80 | 2, 9, 1}, "opus: invalid frame length"},
           {{celt20 | 3, 0x80 | 2, 1, 5, 6}, ""},
       }) {
    EXPECT_EQ(opus_packet_fault(packet), fault) << "row " << row;
    ++row;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Real files, made with ffmpeg and espeak-ng once for the suite.

void run(std::string const& command) {
  // std::system returns a wait status and not the exit code, hence the two macros. A failed ASSERT
  // leaves just this function, so the suite's setup goes on to its next command.
  int const status = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

class AudioFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    fs::path const dir = folder_->path();
    auto const at = [&](char const* name) { return (dir / name).string(); };
    run(fmt::format("espeak-ng -w '{}' 'hello world, this is a test of local transcription'", at("speech.wav")));
    std::string const ff = "ffmpeg -nostdin -hide_banner -loglevel error -y";
    // One run writes five files; ffmpeg applies each codec option to the output named after it.
    // The .mov is made stereo, so it also covers mixing down to mono.
    run(fmt::format("{} -i '{}' -c:a libvorbis '{}' -c:a libopus '{}' -c:a libopus '{}' -c:a aac '{}' -ac 2 -c:a aac '{}'", ff,
                    at("speech.wav"), at("speech.ogg"), at("speech.opus.ogg"), at("speech.webm"), at("speech.mp4"),
                    at("speech.mov")));
    run(fmt::format("{} -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 '{}'", ff, at("video-only.mp4")));
    // Exactly one second at 48 kHz, through Opus (pre-skip 312 in both containers).
    run(fmt::format("{} -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a libopus '{}' -c:a libopus '{}'", ff,
                    at("second.ogg"), at("second.webm")));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path at(char const* name) { return folder_->path() / name; }

  Result<WavFile> extract(fs::path const& input, std::string_view hint) {
    // Each call in a test overwrites the same file, so the result is read before it returns.
    fs::path const out = output_.path() / "out.wav";
    auto const done = extract_video_file_to_wav(input, hint, out, cancel_);
    if (!done) return std::unexpected(done.error());
    return read_wav(out);
  }

  // Static so that the costly media files are made once. The output folder and cancel flag below
  // are new for each test.
  static TempDir* folder_;
  TempDir output_;
  std::atomic<bool> cancel_{false};
};

TempDir* AudioFiles::folder_ = nullptr;

std::string failure_of(Result<WavFile> const& result) { return result ? "succeeded" : result.error(); }

TEST_F(AudioFiles, EveryContainerGivesSixteenKilohertzMono) {
  // espeak-ng speaks at 22,050 Hz; the WAV's frames give an exact count.
  auto const wav = extract(at("speech.wav"), "wav");
  ASSERT_TRUE(wav) << wav.error();
  // The file has a 44-byte header and two bytes per mono sample.
  std::uint64_t const frames = (fs::file_size(at("speech.wav")) - 44) / 2;
  double const expected = static_cast<double>(frames) * 16'000 / 22'050;
  EXPECT_NEAR(static_cast<double>(wav->samples.size()), expected, 1.0);

  struct Case {
    char const* file;
    char const* hint;
  };
  // Lossy codecs work in whole blocks and may lengthen or shorten the clip a little, hence the
  // margin of 2 % in place of one sample.
  for (auto const& [file, hint] : std::vector<Case>{{"speech.ogg", "ogg"},
                                                     {"speech.opus.ogg", "ogg"},
                                                     {"speech.webm", "webm"},
                                                     {"speech.mp4", "mp4"},
                                                     {"speech.mov", "mov"}}) {
    auto const lossy = extract(at(file), hint);
    ASSERT_TRUE(lossy) << file << ": " << lossy.error();
    EXPECT_NEAR(static_cast<double>(lossy->samples.size()), expected, expected * 0.02) << file;
    EXPECT_EQ(lossy->data_size, 2 * lossy->samples.size()) << file;
  }

  // One second at 48 kHz through Opus: the pre-skip is dropped once, not twice.
  for (char const* file : {"second.ogg", "second.webm"}) {
    auto const second = extract(at(file), fs::path(file).extension().string().substr(1));
    ASSERT_TRUE(second) << file << ": " << second.error();
    // 48,000 frames divided by 3. Dropping 312 frames a second time would leave this 104 samples
    // short.
    EXPECT_EQ(second->samples.size(), 16'000u) << file;
  }

  // The same clip from memory.
  std::string const bytes = read_file_text(at("speech.webm")).value();
  fs::path const out = output_.path() / "memory.wav";
  // Reading from memory must give as many samples as reading the same clip from its file.
  ASSERT_TRUE(extract_audio_bytes_to_wav(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "webm", out, cancel_));
  EXPECT_EQ(read_wav(out).samples.size(), extract(at("speech.webm"), "webm")->samples.size());
}

TEST_F(AudioFiles, DamagedAndUnusableInputs) {
  EXPECT_EQ(failure_of(extract(at("video-only.mp4"), "mp4")), kNoAudioTrackText);

  ASSERT_TRUE(write_file(output_.path() / "noise.webm", std::string(4096, '\x5a')));
  // A file that exists but holds no known container has a different text from a missing one.
  EXPECT_EQ(failure_of(extract(output_.path() / "noise.webm", "webm")), kAudioContainerText);
  EXPECT_EQ(failure_of(extract(output_.path() / "missing.webm", "webm")), kVideoFileUnavailableText);

  // The intact clip sets the bounds for the damaged ones. They are loose because how much is lost
  // depends on where the damage meets the packets.
  auto const whole = extract(at("speech.webm"), "webm");
  ASSERT_TRUE(whole);
  std::string const bytes = read_file_text(at("speech.webm")).value();

  // Cut at 60 %: the audio up to the cut.
  ASSERT_TRUE(write_file(output_.path() / "cut.webm", bytes.substr(0, bytes.size() * 6 / 10)));
  auto const cut = extract(output_.path() / "cut.webm", "webm");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_GT(cut->samples.size(), whole->samples.size() / 3);
  EXPECT_LT(cut->samples.size(), whole->samples.size());

  // Damaged bytes in the middle: the rest is still read.
  std::string damaged = bytes;
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 40; ++i) damaged[i] = '\xff';
  ASSERT_TRUE(write_file(output_.path() / "damaged.webm", damaged));
  auto const mended = extract(output_.path() / "damaged.webm", "webm");
  ASSERT_TRUE(mended) << mended.error();
  EXPECT_GT(mended->samples.size(), whole->samples.size() / 2);

  // Comes last because the flag stays set for the rest of the test. The file is one that was read
  // without trouble above, so the text can come from nothing but the cancel.
  cancel_ = true;
  EXPECT_EQ(failure_of(extract(at("speech.webm"), "webm")), kAudioCancelledText);
}

}  // namespace
}  // namespace orv
