// The simulated instrument's telegram layer, driven in-process: telegrams in,
// replies out, checked against the one memory image, the weighing points and
// the logical variables through their views. Expected replies are written
// out byte by byte. The program cases run on the network at 127.0.0.210,
// 127.0.0.217 and 127.0.0.218 (the other qksim tests take .200 to .209 and
// .211).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "qksim/telegram_instrument.h"
#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::LogicalAddress;
using qksim::LogicalType;
using qksim::LogicalValue;
using qksim::PhaseBlock;
using qksim::PhaseConfiguration;
using qksim::PhaseRefusals;
using qksim::TelegramFaults;
using qksim::TelegramInstrument;
using qksim::WeighingPoint;
using qksim::Weight;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The single answer to `data` (no link prefixes); empty when none.
Bytes ask(TelegramInstrument& instrument, const Bytes& data) {
  auto answers = instrument.answer(data);
  if (answers.empty()) return {};
  EXPECT_EQ(answers.size(), 1u);
  return answers[0];
}

const Bytes kOk{'q'};
const Bytes kUnknown{'e', 0x01, 0x00, 0x00};
const Bytes kRange{'e', 0x02, 0x00, 0x00};
const Bytes kRefused{'e', 0x03, 0x00, 0x00};
const Bytes kNoPoint{'e', 0x03, 0x01, 0x00};
const Bytes kNoSymbol{'e', 0x05, 0x11, 0x00};
const Bytes kWrongType{'e', 0x05, 0x0C, 0x00};
const Bytes kPhasesRunning{'e', 0x04, 0x00, 0x00};

const Bytes kSwitchOn = cat(text("pss"), {0, 7});
const Bytes kSwitchOff = cat(text("pss"), {0, 0});

// The logical telegrams of the variable at `a`: poll, poke of `value`, command.
Bytes logicalPoll(LogicalAddress a) { return {'p', 'p', 'r', 'R', a.b1, a.b0, 'T', a.b2, 'S', a.b3}; }
Bytes logicalPoke(LogicalAddress a, const Bytes& value) {
  return cat({'p', 'p', 'w', 'R', a.b1, a.b0, 'T', a.b2, 'S', a.b3}, value);
}
Bytes logicalCommand(LogicalAddress a) { return {'u', 'c', 'U', a.b1, a.b0, 'T', a.b2, 'S', a.b3}; }

TEST(TelegramInstrumentTest, ModelsGiveFamilyAndMemorySize) {
  struct Case {
    std::string text;
    int number, family;
    size_t memory;
  };
  for (const Case& c : std::vector<Case>{{"4405", 0, 2, 8192},
                                         {"6605", 1, 2, 8192},
                                         {"4402", 3, 1, 128},
                                         {"4401", 4, 1, 128},
                                         {"6602", 7, 3, 8192},
                                         {"NVT900", 8, 3, 8192},
                                         {"6604", 10, 3, 8192},
                                         {"9999", 100, 0, 8192}}) {
    auto model = qksim::instrumentModel(c.text);
    EXPECT_EQ(model.number, c.number) << c.text;
    EXPECT_EQ(model.family, c.family) << c.text;
    EXPECT_EQ(TelegramInstrument(c.text).memorySize(), c.memory) << c.text;
  }
  EXPECT_EQ(qksim::knownModelTexts().size(), 13u);
}

// A poke through telegrams shows in every view of the same bytes; a poll
// reads what the views wrote.
TEST(TelegramInstrumentTest, PokesAndPollsShareOneBigEndianImage) {
  TelegramInstrument km("4405");  // family 2: bit 0 is the most significant
  EXPECT_EQ(ask(km, cat(text("mwd"), {0x00, 13, 0x12, 0x34, 0x56, 0x78})), kOk);
  EXPECT_EQ(km.bytes(52, 4), (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(km.dword(13), 0x12345678u);
  EXPECT_EQ(km.word(26), 0x1234);
  EXPECT_EQ(km.word(27), 0x5678);
  // 0x12 = 0001 0010: bits 416.. counted from the top bit of byte 52.
  EXPECT_EQ(km.bit(416 + 3), true);
  EXPECT_EQ(km.bit(416 + 6), true);
  EXPECT_EQ(km.bit(416 + 7), false);

  struct Case {
    const char* what;
    Bytes poll, reply;
  };
  for (const Case& c : std::vector<Case>{
           {"dword", cat(text("mrd"), {0, 13}), cat(text("qmrd"), {0x12, 0x34, 0x56, 0x78})},
           {"word", cat(text("mrw"), {0, 27}), cat(text("qmrw"), {0x56, 0x78})},
           {"byte", cat(text("mrb"), {0, 53}), cat(text("qmrb"), {0x34})},
           {"bytes", cat(text("mrb"), {0, 53, 2}), cat(text("qmrb"), {0x34, 0x56})},
           {"bit set", cat(text("mrx"), {0x01, 0xA3}), cat(text("qmrx"), {1})},
           {"bit clear", cat(text("mrx"), {0x01, 0xA7}), cat(text("qmrx"), {0})},
       }) {
    EXPECT_EQ(ask(km, c.poll), c.reply) << c.what;
  }

  struct Poke {
    const char* what;
    Bytes poke;
    uint32_t address;
    Bytes stored;
  };
  for (const Poke& c : std::vector<Poke>{
           {"word", cat(text("mww"), {0x01, 0x2C, 0xAB, 0xCD}), 600, {0xAB, 0xCD}},
           {"byte", cat(text("mwb"), {0, 7, 0x99}), 7, {0x99}},
           {"text ABC cut to 2", cat(text("mwb"), {0, 20, 3, 2, 'A', 'B'}), 20, {2, 'A', 'B'}},
           {"byte array", cat(text("mwb"), {0, 30, 2, 0x00, 0xFF}), 30, {0x00, 0xFF}},
           {"real 1.5", cat(text("mwd"), {0, 10, 0x3F, 0xC0, 0, 0}), 40, {0x3F, 0xC0, 0, 0}},
           {"bit 9 on", cat(text("mwx"), {0, 9, 1}), 1, {0x40}},
       }) {
    EXPECT_EQ(ask(km, c.poke), kOk) << c.what;
    EXPECT_EQ(km.bytes(c.address, c.stored.size()), c.stored) << c.what;
  }
  EXPECT_EQ(km.text(20), "AB");
  EXPECT_EQ(km.real(10), 1.5f);
  EXPECT_EQ(ask(km, cat(text("mwx"), {0, 9, 0})), kOk);
  EXPECT_EQ(km.byte(1), 0);
  // A text poll of maxStringLength 4 + 1 bytes: length byte, then the text.
  EXPECT_EQ(ask(km, cat(text("mrb"), {0, 20, 5})), cat(text("qmrb"), {2, 'A', 'B', 0, 0}));
}

TEST(TelegramInstrumentTest, BitOrderFollowsTheFamily) {
  struct Case {
    const char* model;
    uint8_t mask_of_bit_9;
  };
  for (const Case& c : std::vector<Case>{{"4405", 0x40}, {"6607", 0x40}, {"4402", 0x02}}) {
    TelegramInstrument km(c.model);
    EXPECT_EQ(ask(km, cat(text("mwx"), {0, 9, 1})), kOk) << c.model;
    EXPECT_EQ(km.byte(1), c.mask_of_bit_9) << c.model;
    ASSERT_TRUE(km.setByte(1, static_cast<uint8_t>(~c.mask_of_bit_9)));
    EXPECT_EQ(ask(km, cat(text("mrx"), {0, 9})), cat(text("qmrx"), {0})) << c.model;
  }
}

TEST(TelegramInstrumentTest, BlockReadsGiveSixtyFourBytesInAddressOrder) {
  TelegramInstrument km("4405");
  Bytes block;
  for (int i = 0; i < 64; ++i) block.push_back(static_cast<uint8_t>(i + 1));
  ASSERT_TRUE(km.setBytes(8128, block));  // the last block
  EXPECT_EQ(ask(km, cat(text("mrb"), {0x1F, 0xC0, 64})), cat(text("qmrb"), block));
  ASSERT_TRUE(km.setDword(20, 0x12345678));  // md20: block 1, offset 16
  Bytes reply = ask(km, cat(text("mrb"), {0x00, 0x40, 64}));
  ASSERT_EQ(reply.size(), 68u);
  EXPECT_EQ(Bytes(reply.begin() + 4 + 16, reply.begin() + 4 + 20), (Bytes{0x12, 0x34, 0x56, 0x78}));
  // Family 1 has 128 bytes: its second block is readable, the third is not.
  TelegramInstrument small("4402");
  EXPECT_EQ(ask(small, cat(text("mrb"), {0x00, 0x40, 64})).size(), 68u);
  EXPECT_EQ(ask(small, cat(text("mrb"), {0x00, 0x80, 64})), kRange);
}

TEST(TelegramInstrumentTest, ElementsOutsideTheMemoryAndUnknownTelegramsGetErrors) {
  TelegramInstrument small("4402");  // 1024 bits, 128 bytes
  TelegramInstrument large("4405");  // 65536 bits, 8192 bytes
  struct Case {
    const char* what;
    TelegramInstrument& km;
    Bytes telegram, reply;
  };
  for (const Case& c : std::vector<Case>{
           {"last bit", small, cat(text("mrx"), {0x03, 0xFF}), cat(text("qmrx"), {0})},
           {"bit 1024", small, cat(text("mrx"), {0x04, 0x00}), kRange},
           {"last dword", small, cat(text("mrd"), {0, 31}), cat(text("qmrd"), {0, 0, 0, 0})},
           {"dword 32", small, cat(text("mrd"), {0, 32}), kRange},
           {"bytes over the end", small, cat(text("mrb"), {0, 127, 2}), kRange},
           {"word 4096", large, cat(text("mrw"), {0x10, 0x00}), kRange},
           {"poke dword 2048", large, cat(text("mwd"), {0x08, 0x00, 1, 2, 3, 4}), kRange},
           {"poke bit 65535", large, cat(text("mwx"), {0xFF, 0xFF, 1}), kOk},
           {"unknown", large, text("zz"), kUnknown},
           {"empty", large, {}, kUnknown},
           {"area q", large, cat(text("mrq"), {0, 0}), kUnknown},
           {"poll without index", large, text("mrw"), kUnknown},
           {"word poll with count", large, cat(text("mrw"), {0, 0, 2}), kUnknown},
           {"word poke of 1 byte", large, cat(text("mww"), {0, 0, 1}), kUnknown},
           {"count disagrees", large, cat(text("mwb"), {0, 0, 3, 1, 2}), kUnknown},
           {"bit value 2", large, cat(text("mwx"), {0, 0, 2}), kUnknown},
       }) {
    EXPECT_EQ(ask(c.km, c.telegram), c.reply) << c.what;
  }
  EXPECT_EQ(large.bytes(0, 4), (Bytes{0, 0, 0, 0})) << "a refused poke changed memory";
}

TEST(TelegramInstrumentTest, IdentificationVersionConfigurationAndSwitch) {
  TelegramInstrument km("4405");
  km.setVersionText("V2.31");
  km.setVersions(19, 123);
  km.setConfigId(0x11223344);
  struct Case {
    Bytes telegram, reply;
  };
  for (const Case& c : std::vector<Case>{
           {text("V"), text("QV4405 V2.31")},
           {text("vmb"), text("qvmb440500190123")},
           {text("av"), {'q', 0x44, 0x33, 0x22, 0x11}},
           {cat(text("pss"), {0, 0}), kOk},
           {cat(text("pss"), {0, 7}), kOk},
           {text("Vx"), kUnknown},
           {text("pss"), kUnknown},
       }) {
    EXPECT_EQ(ask(km, c.telegram), c.reply) << std::string(c.telegram.begin(), c.telegram.end());
  }
  EXPECT_EQ(ask(km, text("vmb")).size(), 16u);
  TelegramInstrument nvt("NVT900");
  EXPECT_EQ(ask(nvt, text("V")), text("QVNVT900 V1.00"));
  // The defaults pass the server's version check (hardware above 19,
  // software above 80).
  EXPECT_EQ(ask(nvt, text("vmb")), text("qvmbNVT900200081"));
}

// A phase configuration: "as", one "aw" per block, "au", "ae" with the id
// lowest byte first; "av" then reports the id and the blocks are kept.
// Steps out of order and malformed telegrams are unknown; a new "as"
// starts over.
TEST(TelegramInstrumentTest, PhaseConfigurationIsStoredAndReportedByItsId) {
  TelegramInstrument km("4405");
  const Bytes mix = {'a', 'w', 2, 4, 'M', 'i', 'x', '1', 0, 7};
  const Bytes dose = {'a', 'w', 3, 4, 'D', 'o', 's', 'e', 0x01, 0x02};
  const Bytes units = {'a', 'u', 1, 44};
  const Bytes end = {'a', 'e', 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(ask(km, mix), kUnknown) << "a block before the start";
  EXPECT_EQ(ask(km, units), kUnknown);
  EXPECT_EQ(ask(km, end), kUnknown);
  for (const Bytes& telegram : {text("as"), text("as"), mix, dose, units, end}) {
    EXPECT_EQ(ask(km, telegram), kOk) << std::string(telegram.begin(), telegram.end());
  }
  EXPECT_EQ(ask(km, text("av")), (Bytes{'q', 0x44, 0x33, 0x22, 0x11}));
  const PhaseConfiguration expected{{{2, "Mix1", 7}, {3, "Dose", 0x0102}}, 300, 0x11223344};
  EXPECT_EQ(km.phaseConfiguration(), expected);
  EXPECT_EQ(ask(km, end), kUnknown) << "the end completed the configuration";

  for (const Bytes& malformed : {text("asx"), Bytes{'a', 'w', 2, 5, 'M', 'i', 'x', '1', 0, 7},
                                 Bytes{'a', 'w', 2, 4, 'M', 'i', 'x'}, Bytes{'a', 'u', 1},
                                 Bytes{'a', 'e', 1, 2, 3}}) {
    ASSERT_EQ(ask(km, text("as")), kOk);
    EXPECT_EQ(ask(km, malformed), kUnknown) << std::string(malformed.begin(), malformed.end());
  }
  EXPECT_EQ(km.phaseConfiguration(), expected) << "unfinished configurations change nothing";
}

// Running phases refuse the start; each refusal refuses its step only, and
// the configuration stays the old one.
TEST(TelegramInstrumentTest, PhaseConfigurationStepsCanBeRefused) {
  const Bytes block = {'a', 'w', 2, 4, 'M', 'i', 'x', '1', 0, 7};
  const Bytes other = {'a', 'w', 3, 4, 'D', 'o', 's', 'e', 0, 9};
  const Bytes units = {'a', 'u', 1, 44};
  const Bytes end = {'a', 'e', 1, 0, 0, 0};
  struct Case {
    const char* name;
    PhaseRefusals refusals;
    bool running;
    std::vector<Bytes> refused;   // each answered with the refusal
    std::vector<Bytes> accepted;  // each answered "q"
  };
  for (const Case& c : std::vector<Case>{
           {"running", {}, true, {text("as")}, {}},
           {"start", {.start = true}, false, {text("as")}, {}},
           {"named block", {.block = "Mix1"}, false, {block}, {text("as"), other, units}},
           {"every block", {.block = "*"}, false, {block, other}, {text("as"), units}},
           {"units", {.units = true}, false, {units}, {text("as"), block}},
           {"end", {.end = true}, false, {end}, {text("as"), block, units}},
       }) {
    TelegramInstrument km("4405");
    km.setConfigId(5);
    km.setPhasesRunning(c.running);
    km.setFaults({.phase_refusals = c.refusals});
    for (const Bytes& telegram : c.accepted) EXPECT_EQ(ask(km, telegram), kOk) << c.name;
    for (const Bytes& telegram : c.refused) {
      EXPECT_EQ(ask(km, telegram), c.running ? kPhasesRunning : kRefused) << c.name;
    }
    EXPECT_EQ(ask(km, text("av")), (Bytes{'q', 5, 0, 0, 0})) << c.name;
    km.setPhasesRunning(false);
    km.setFaults({});
    for (const Bytes& telegram : {text("as"), block, units, end}) EXPECT_EQ(ask(km, telegram), kOk) << c.name;
    EXPECT_EQ(km.phaseConfiguration(), (PhaseConfiguration{{{2, "Mix1", 7}}, 300, 1})) << c.name;
  }
}

// The prefixes the link adds (application id, sequence byte) come back in
// front of every answer.
TEST(TelegramInstrumentTest, AnswersKeepTheLinkPrefixes) {
  TelegramInstrument km("4402");
  EXPECT_EQ(km.answer(cat({'a', 7}, text("V")), 2, true),
            std::vector<Bytes>{cat({'a', 7}, text("QV4402 V1.00"))});
  EXPECT_EQ(km.callback(1, true)(cat({9}, text("zz"))), std::vector<Bytes>{cat({9}, kUnknown)});
  // A body shorter than its prefixes is answered as an empty telegram.
  EXPECT_EQ(km.answer({'a'}, 2, true), std::vector<Bytes>{cat({'a'}, kUnknown)});
}

TEST(TelegramInstrumentTest, FaultsChangeTheAnswersUntilCleared) {
  TelegramInstrument km("4405");
  const Bytes poke = cat({'a', 5}, cat(text("mww"), {0, 1, 0xBE, 0xEF}));
  const Bytes poll = cat({'a', 6}, cat(text("mrw"), {0, 1}));

  km.setFaults({.refuse_writes = true});
  EXPECT_EQ(km.answer(poke, 2, true), std::vector<Bytes>{cat({'a', 5}, kRefused)});
  EXPECT_EQ(km.word(1), 0) << "a refused write changed memory";
  EXPECT_EQ(km.answer(poll, 2, true), std::vector<Bytes>{cat({'a', 6}, cat(text("qmrw"), {0, 0}))});

  // Without sequence numbers the error telegram takes the place of the
  // sequence byte: the library reads sequence 'e', then 1 1 code 0.
  km.setFaults({.no_sequence = true, .no_sequence_code = 0x2A});
  EXPECT_EQ(km.answer(cat({'a', 5}, text("V")), 2, true),
            (std::vector<Bytes>{{'a', 'e', 1, 1, 0x2A, 0}}));
  EXPECT_EQ(km.answer(cat({5}, text("V")), 1, true), (std::vector<Bytes>{{'e', 1, 1, 0x2A, 0}}));

  km.setFaults({.reported_model = "4404"});
  EXPECT_EQ(ask(km, text("V")), text("QV4404 V1.00"));
  EXPECT_EQ(ask(km, text("vmb")), text("qvmb440400200081"));
  EXPECT_EQ(km.memorySize(), 8192u) << "the memory stays that of the real model";

  km.setFaults({.silent = true});
  EXPECT_TRUE(km.answer(poll, 2, true).empty());
  EXPECT_TRUE(km.answer(poke, 2, true).empty());
  km.setFaults({});
  EXPECT_EQ(km.answer(poke, 2, true), std::vector<Bytes>{cat({'a', 5}, kOk)});
  EXPECT_EQ(km.word(1), 0xBEEF);

  km.setFaults({.answer_delay = std::chrono::milliseconds(60)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(km, text("av")), (Bytes{'q', 0, 0, 0, 0}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  // The image stays readable while an answer is delayed.
  EXPECT_EQ(km.faults().answer_delay, std::chrono::milliseconds(60));
}

TEST(TelegramInstrumentTest, SettingsStoreInitialValues) {
  TelegramInstrument km("4405");
  for (const char* setting : {"md13=1234", "mw2=0xBEEF", "mb0=7", "mx9=1", "mr10=1.5", "mt100=hello"}) {
    std::string error;
    EXPECT_TRUE(km.applySetting(setting, &error)) << setting << ": " << error;
  }
  EXPECT_EQ(km.dword(13), 1234u);
  EXPECT_EQ(km.bytes(4, 2), (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(km.byte(0), 7);
  EXPECT_EQ(km.byte(1), 0x40);
  EXPECT_EQ(km.real(10), 1.5f);
  EXPECT_EQ(km.text(100), "hello");

  TelegramInstrument small("4401");
  for (const char* setting : {"md32=1", "mx1024=1", "mb5=256", "mx0=2", "mq1=1", "md=1", "md1=",
                              "mr1=x", "mw1=-1", "b1=1", "md1"}) {
    std::string error;
    EXPECT_FALSE(small.applySetting(setting, &error)) << setting;
    EXPECT_FALSE(error.empty()) << setting;
  }
  EXPECT_EQ(small.bytes(0, 128), Bytes(128, 0)) << "a refused setting changed memory";
}

// ---------------------------------------------------------------------------
// Weighing points

TEST(TelegramInstrumentTest, ModelsHaveTheirNumberOfWeighingPoints) {
  for (const auto& [model, count] : std::vector<std::pair<std::string, int>>{
           {"4405", 4}, {"4403", 3}, {"4404", 1}, {"4401", 1}, {"6606", 4}, {"6603", 1},
           {"6601", 1}, {"NVT900", 0}, {"6607", 4}, {"6604", 1}, {"9999", 0}}) {
    TelegramInstrument km(model);
    EXPECT_EQ(km.model().weighing_points, count) << model;
    EXPECT_EQ(km.weighingPoint('A').has_value(), count > 0) << model;
    EXPECT_TRUE(count == 0 || km.weighingPoint(static_cast<char>('A' + count - 1))) << model;
    EXPECT_FALSE(km.weighingPoint(static_cast<char>('A' + count))) << model;
    EXPECT_FALSE(km.setWeight(static_cast<char>('A' + count), {1, 0})) << model;
  }
  TelegramInstrument km("4405");
  EXPECT_FALSE(km.setWeighingPoint('A', {.unit = 16}));
  EXPECT_FALSE(km.setWeighingPoint('A', {.error = 16}));
  EXPECT_FALSE(km.setWeightRamp('A', {.period = std::chrono::milliseconds(0)}));
}

// "lsi" + letter: the net weight as magnitude (lowest byte first) with the
// negative flag, exponent, unit << 4, error, sign, flags.
TEST(TelegramInstrumentTest, OnePointRecordsCarryTheNetWeight) {
  TelegramInstrument km("4405");
  ASSERT_TRUE(km.setWeight('A', {12345, -2}));
  ASSERT_TRUE(km.setWeighingPoint('B', {.gross = {-12345, -2}, .net = {-12345, -2}, .unit = qksim::kUnitLb}));
  ASSERT_TRUE(km.setWeighingPoint('C', {.gross = {1000, 0}, .net = {0, 0}, .standstill = false,
                                        .measured = false, .tared = true, .error = 5}));
  ASSERT_TRUE(km.setWeighingPoint('D', {.gross = {INT32_MIN, 3}, .net = {INT32_MIN, 3}}));
  struct Case {
    Bytes telegram, reply;
  };
  for (const Case& c : std::vector<Case>{
           {text("lsiA"), cat(text("qlsiA"), {0x39, 0x30, 0, 0, 0xFE, 0x30, 0, 0, 0x90})},
           {text("lsiB"), cat(text("qlsiB"), {0x39, 0x30, 0, 0, 0xFE, 0x50, 0, 1, 0x91})},
           {text("lsiC"), cat(text("qlsiC"), {0, 0, 0, 0, 0, 0x30, 5, 0, 0x42})},
           {text("lsiD"), cat(text("qlsiD"), {0, 0, 0, 0x80, 3, 0x30, 0, 1, 0x91})},
           {text("lsiE"), kNoPoint},
           {text("lsi*"), kNoPoint},
           {text("lsiAB"), kUnknown},
       }) {
    EXPECT_EQ(ask(km, c.telegram), c.reply) << std::string(c.telegram.begin(), c.telegram.end());
  }
  TelegramInstrument single("4402");
  EXPECT_EQ(ask(single, text("lsiA")), cat(text("qlsiA"), {0, 0, 0, 0, 0, 0x30, 0, 0, 0xD0}));
  EXPECT_EQ(ask(single, text("lsiB")), kNoPoint);
  TelegramInstrument family3("6607");
  EXPECT_EQ(ask(family3, text("lsiA")), kUnknown);
}

// "lsi*": per point a gross and a net record, magnitudes highest byte first;
// the gross record of the 6607 and 6604 (device types 9, 10) has the error
// in a whole byte and the low format nibble after it.
TEST(TelegramInstrumentTest, AllPointsRecordsUseTheReaderOfTheModel) {
  const WeighingPoint point{.gross = {-15, -1}, .net = {25, -1}, .measured = false, .tared = true,
                            .inside_zero_range = true, .error = 3, .format = 0x21};
  const Bytes reader_a_gross{0, 0, 0, 0x0F, 0xFF, 3, 0, 0x83, 0x08, 0x31, 0x20, 'A'};
  const Bytes reader_b_gross{0, 0, 0, 0x0F, 0xFF, 3, 0, 0x83, 0x08, 0x03, 0x01, 'A'};
  const Bytes net{0, 0, 0, 0x19, 0xFF, 3, 0, 0x82, 0x08, 0x31, 0x20, 'A'};
  struct Case {
    std::string model;
    Bytes reply;
  };
  for (const Case& c : std::vector<Case>{
           {"6603", cat(cat(cat(text("qlsi*"), {1, 12}), reader_a_gross), net)},
           {"6601", cat(cat(cat(text("qlsi*"), {1, 12}), reader_a_gross), net)},
           {"6604", cat(cat(cat(text("qlsi*"), {1, 12}), reader_b_gross), net)},
       }) {
    TelegramInstrument km(c.model);
    ASSERT_TRUE(km.setWeighingPoint('A', point));
    EXPECT_EQ(ask(km, text("lsi*")), c.reply) << c.model;
  }
  TelegramInstrument nvt("NVT900");
  EXPECT_EQ(ask(nvt, text("lsi*")), cat(text("qlsi*"), {0, 12}));

  // Four points in letter order, gross before net; reader B on the gross
  // records of the 6607 only.
  for (const std::string model : {"6606", "6607"}) {
    TelegramInstrument km(model);
    ASSERT_TRUE(km.setWeighingPoint('D', point));
    Bytes reply = ask(km, text("lsi*"));
    ASSERT_EQ(reply.size(), 7u + 8 * 12) << model;
    for (size_t record = 0; record < 8; ++record) {
      EXPECT_EQ(reply[7 + record * 12 + 11], 'A' + record / 2) << model << " record " << record;
    }
    const Bytes gross_d(reply.begin() + 7 + 6 * 12, reply.begin() + 7 + 7 * 12);
    const Bytes d = [](Bytes r) { r[11] = 'D'; return r; }(model == "6607" ? reader_b_gross : reader_a_gross);
    EXPECT_EQ(gross_d, d) << model;
  }
  TelegramInstrument km("6606");
  EXPECT_EQ(ask(km, text("lsiA")), kUnknown);
}

// ---------------------------------------------------------------------------
// Logical variables

// Polls answer by the declared type; the address travels as "R" b1 b0 "T"
// b2 "S" b3.
TEST(TelegramInstrumentTest, LogicalPollsAnswerByTypeAndLength) {
  TelegramInstrument km("4405");
  struct Case {
    LogicalValue value;
    Bytes reply;
  };
  const std::vector<Case> cases{
      {LogicalValue::boolean(true), {'q', 1}},
      {LogicalValue::boolean(false), {'q', 0}},
      {LogicalValue::int8(-1), {'q', 0xFF}},
      {LogicalValue::int16(-2), {'q', 0xFF, 0xFE}},
      {LogicalValue::int32(256), {'q', 0, 0, 1, 0}},
      {LogicalValue::real32(1.5f), {'q', 0x3F, 0xC0, 0, 0}},
      {LogicalValue::chars("abc"), {'q', 3, 'a', 'b', 'c'}},
      {LogicalValue::chars(""), {'q', 0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const LogicalAddress address = LogicalAddress::of(0x1200 + i, 2, 7);
    km.setLogical(address, cases[i].value);
    EXPECT_EQ(ask(km, logicalPoll(address)), cases[i].reply) << i;
    EXPECT_EQ(km.logical(address), cases[i].value) << i;
  }
  const LogicalAddress declared = LogicalAddress::of(0x1234, 2, 7);
  EXPECT_EQ(declared.key(), 0x07023412u) << "the server's key: b1 b0 b2 b3, lowest first";
  km.setLogical(declared, LogicalValue::int8(5));
  EXPECT_EQ(ask(km, cat(text("pprR"), {0x12, 0x34, 'T', 2, 'S', 7})), (Bytes{'q', 5}));
  EXPECT_EQ(ask(km, cat(text("pprR"), {0x34, 0x12, 'T', 2, 'S', 7})), kNoSymbol) << "b0 and b1 swapped";
  EXPECT_EQ(ask(km, cat(text("pprR"), {0x12, 0x34, 'T', 3, 'S', 7})), kNoSymbol) << "another type code";
  EXPECT_EQ(ask(km, cat(text("pprX"), {0x12, 0x34, 'T', 2, 'S', 7})), kUnknown);
  EXPECT_EQ(ask(km, cat(text("pprR"), {0x12, 0x34, 'T', 2, 'S'})), kUnknown);
  EXPECT_EQ(ask(km, cat(text("pprR"), {0x12, 0x34, 'T', 2, 'S', 7, 0})), kUnknown);
}

TEST(TelegramInstrumentTest, LogicalPokesNeedTheLengthOfTheTypeAndCommandsAreRecorded) {
  TelegramInstrument km("4405");
  struct Case {
    LogicalType type;
    Bytes value, reply;
    std::optional<LogicalValue> stored;  // none: the value before
  };
  const LogicalValue before{};
  for (const Case& c : std::vector<Case>{
           {LogicalType::kBool, {1}, kOk, LogicalValue::boolean(true)},
           {LogicalType::kBool, {2}, kWrongType, std::nullopt},
           {LogicalType::kInt8, {0xFF}, kOk, LogicalValue::int8(-1)},
           {LogicalType::kInt8, {0, 1}, kWrongType, std::nullopt},
           {LogicalType::kInt16, {0xFF, 0xFE}, kOk, LogicalValue::int16(-2)},
           {LogicalType::kInt16, {0, 0, 0, 1}, kWrongType, std::nullopt},
           {LogicalType::kInt32, {0x80, 0, 0, 1}, kOk, LogicalValue::int32(INT32_MIN + 1)},
           {LogicalType::kInt32, {}, kWrongType, std::nullopt},
           {LogicalType::kReal, {0x3F, 0xC0, 0, 0}, kOk, LogicalValue::real32(1.5f)},
           {LogicalType::kText, {2, 'h', 'i'}, kOk, LogicalValue::chars("hi")},
           {LogicalType::kText, {3, 'h', 'i'}, kWrongType, std::nullopt},
       }) {
    const LogicalAddress address = LogicalAddress::of(40, 3, 1);
    LogicalValue initial = before;
    initial.type = c.type;
    km.setLogical(address, initial);
    EXPECT_EQ(ask(km, logicalPoke(address, c.value)), c.reply) << static_cast<int>(c.type);
    EXPECT_EQ(km.logical(address), c.stored.value_or(initial)) << static_cast<int>(c.type);
  }
  const LogicalAddress address = LogicalAddress::of(40, 3, 1);
  km.setLogical(address, LogicalValue::int16(7));
  EXPECT_EQ(ask(km, logicalPoke(LogicalAddress::of(41, 3, 1), {0, 1})), kNoSymbol);
  EXPECT_EQ(ask(km, logicalCommand(LogicalAddress::of(12, 1, 44))), kOk);
  EXPECT_EQ(ask(km, cat(text("ucU"), {0, 12, 'T', 1, 'S'})), kUnknown);
  km.setFaults({.refuse_writes = true});
  EXPECT_EQ(ask(km, logicalPoke(address, {0, 1})), kRefused);
  EXPECT_EQ(ask(km, logicalCommand(LogicalAddress::of(13, 1, 0))), kRefused);
  EXPECT_EQ(ask(km, logicalPoll(address)), (Bytes{'q', 0, 7})) << "a refused poke changed the value";
  EXPECT_EQ(km.commands(), std::vector<LogicalAddress>{LogicalAddress::of(12, 1, 44)});
}

// ---------------------------------------------------------------------------
// Spontaneous telegrams

// Nothing goes out before "pss" 0 7; then the groups asked for send their
// values, and changes send again, with the prefixes of the switch and
// sequence byte 0. "pss" 0 0 stops them and forgets the requests.
TEST(TelegramInstrumentTest, SpontaneousTelegramsFollowTheSwitchAndTheRequests) {
  TelegramInstrument km("4405");
  const LogicalAddress analog = LogicalAddress::of(0x0102, 3, 9);  // group g0 = 01, g1 = 02
  const LogicalAddress bit1 = LogicalAddress::of(0x0102, 1, 1);
  const LogicalAddress bit3 = LogicalAddress::of(0x0102, 1, 3);
  km.setLogical(analog, LogicalValue::int16(-2));
  km.setLogical(bit1, LogicalValue::boolean(true));
  km.setLogical(bit3, LogicalValue::boolean(true));
  km.setLogical(LogicalAddress::of(0x0102, 9, 9), LogicalValue::chars("never sent"));
  km.setLogical(LogicalAddress::of(0x0103, 3, 9), LogicalValue::int16(5));  // another group
  const Bytes spa_analog = cat(text("spa"), {0x01, 0x02, 3, 9, 0xFF, 0xFF, 0xFF, 0xFE});
  const Bytes sps_bits = cat(text("sps"), {0x01, 0x02, 3, 0xA0, 0, 0});

  EXPECT_EQ(ask(km, cat(text("spa"), {0x01, 0x02})), kOk);
  EXPECT_EQ(ask(km, cat(text("sps"), {0x01, 0x02})), kOk);
  EXPECT_EQ(ask(km, cat(text("sps"), {0x07, 0x07})), kOk) << "a group without variables";
  EXPECT_EQ(ask(km, text("lsiA")).size(), 14u);
  km.setWeight('A', {5, 0});
  km.setLogical(analog, LogicalValue::int16(-2));
  EXPECT_FALSE(km.spontaneousOn());
  EXPECT_TRUE(km.takeSpontaneous().empty()) << "sent before the switch";

  EXPECT_EQ(km.answer(cat({'a', 9}, kSwitchOn), 2, true), std::vector<Bytes>{cat({'a', 9}, kOk)});
  EXPECT_TRUE(km.spontaneousOn());
  EXPECT_EQ(km.takeSpontaneous(), (std::vector<Bytes>{cat({'a', 0}, spa_analog), cat({'a', 0}, sps_bits)}));

  // Each change: the changed entry, the group's bits, the point's record.
  km.setLogical(analog, LogicalValue::int16(300));
  km.setLogical(bit1, LogicalValue::boolean(false));
  km.setLogical(bit1, LogicalValue::boolean(false));  // no change
  km.setLogical(LogicalAddress::of(0x0103, 3, 9), LogicalValue::int16(6));  // not asked for
  km.setWeight('A', {-7, -1});
  km.setWeight('B', {7, 0});  // not asked for with "lsi"
  EXPECT_EQ(km.answer(cat({'a', 10}, logicalPoke(analog, {0x01, 0x2D})), 2, true),
            std::vector<Bytes>{cat({'a', 10}, kOk)});
  EXPECT_EQ(km.takeSpontaneous(),
            (std::vector<Bytes>{cat({'a', 0}, cat(text("spa"), {0x01, 0x02, 3, 9, 0, 0, 0x01, 0x2C})),
                                cat({'a', 0}, cat(text("sps"), {0x01, 0x02, 3, 0x20, 0, 0})),
                                cat({'a', 0}, cat(text("slsiA"), {7, 0, 0, 0, 0xFF, 0x30, 0, 1, 0x91})),
                                cat({'a', 0}, cat(text("spa"), {0x01, 0x02, 3, 9, 0, 0, 0x01, 0x2D}))}));

  // A request while switched on is answered by the values at once.
  km.setLogical(LogicalAddress::of(0x0103, 1, 32), LogicalValue::boolean(false));
  km.setLogical(LogicalAddress::of(0x0103, 1, 1), LogicalValue::boolean(true));
  EXPECT_EQ(km.answer(cat({'a', 11}, cat(text("sps"), {0x01, 0x03})), 2, true),
            std::vector<Bytes>{cat({'a', 11}, kOk)});
  EXPECT_EQ(km.takeSpontaneous(),
            std::vector<Bytes>{cat({'a', 0}, cat(text("sps"), {0x01, 0x03, 32, 0x80, 0, 0, 0}))});

  EXPECT_EQ(ask(km, kSwitchOff), kOk);
  km.setLogical(analog, LogicalValue::int16(1));
  km.setWeight('A', {1, 0});
  EXPECT_TRUE(km.takeSpontaneous().empty()) << "sent while switched off";
  EXPECT_EQ(ask(km, kSwitchOn), kOk);
  km.setLogical(analog, LogicalValue::int16(2));
  km.setWeight('A', {2, 0});
  EXPECT_TRUE(km.takeSpontaneous().empty()) << "the requests outlived the switch";
  EXPECT_EQ(ask(km, cat(text("spa"), {0x01, 0x02})), kOk);
  EXPECT_EQ(km.takeSpontaneous(), std::vector<Bytes>{cat(text("spa"), {0x01, 0x02, 3, 9, 0, 0, 0, 2})})
      << "without prefixes on a switch without them";
}

TEST(TelegramInstrumentTest, LongGroupsSplitAndFamilyThreeSendsNoPointRecords) {
  TelegramInstrument km("6606");
  for (uint8_t i = 0; i < 30; ++i) km.setLogical(LogicalAddress::of(5, 4, i), LogicalValue::int32(i));
  ASSERT_EQ(ask(km, kSwitchOn), kOk);
  EXPECT_EQ(ask(km, cat(text("spa"), {0, 5})), kOk);
  const std::vector<Bytes> sent = km.takeSpontaneous();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 3u + 28 * 8);
  EXPECT_EQ(sent[1], cat(text("spa"), {0, 5, 4, 28, 0, 0, 0, 28, 0, 5, 4, 29, 0, 0, 0, 29}));
  EXPECT_EQ(ask(km, text("lsi*")).size(), 7u + 8 * 12);
  km.setWeight('A', {1, 0});
  EXPECT_TRUE(km.takeSpontaneous().empty());
}

// A ramp moves gross and net by its step, count steps up, then down; each
// advance() that moved sends one record.
TEST(TelegramInstrumentTest, RampsMoveTheWeightUpAndDown) {
  TelegramInstrument km("4402");
  ASSERT_TRUE(km.setWeighingPoint('A', {.gross = {100, -1}, .net = {60, -1}, .tared = true}));
  ASSERT_TRUE(km.setWeightRamp('A', {.step = 5, .period = std::chrono::milliseconds(100), .count = 2}));
  ASSERT_EQ(ask(km, kSwitchOn), kOk);
  ASSERT_EQ(ask(km, text("lsiA")).size(), 14u);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Step {
    std::chrono::milliseconds at;
    int32_t gross;
    size_t telegrams;
  };
  km.advance(t0);  // starts the clock
  for (const Step& s : std::vector<Step>{{std::chrono::milliseconds(99), 100, 0},
                                         {std::chrono::milliseconds(100), 105, 1},
                                         {std::chrono::milliseconds(250), 110, 1},  // the top
                                         {std::chrono::milliseconds(400), 100, 1},  // down twice
                                         {std::chrono::milliseconds(500), 105, 1},  // up again
                                         {std::chrono::milliseconds(900), 105, 0}}) {  // a whole cycle
    km.advance(t0 + s.at);
    EXPECT_EQ(km.weighingPoint('A')->gross.raw, s.gross) << s.at.count();
    EXPECT_EQ(km.weighingPoint('A')->net.raw, s.gross - 40) << s.at.count();
    EXPECT_EQ(km.takeSpontaneous().size(), s.telegrams) << s.at.count();
  }
}

// The link sides: a serial slave takes the telegrams behind its answer, the
// network from the sink after it; changes outside a telegram go to the sink.
TEST(TelegramInstrumentTest, SpontaneousTelegramsReachTheLinkThroughCallbackAndSink) {
  TelegramInstrument km("4405");
  const LogicalAddress a = LogicalAddress::of(3, 2, 1);
  km.setLogical(a, LogicalValue::int8(1));
  std::vector<Bytes> sunk;
  km.setSpontaneousSink([&sunk](Bytes body) { sunk.push_back(std::move(body)); });
  ASSERT_EQ(ask(km, kSwitchOn), kOk);
  const Bytes entry1 = cat(text("spa"), {0, 3, 2, 1, 0, 0, 0, 1});
  const Bytes request = cat({4}, cat(text("spa"), {0, 3}));
  EXPECT_EQ(km.spontaneousCallback(1, true, true)(request), (std::vector<Bytes>{cat({4}, kOk), entry1}));
  EXPECT_TRUE(sunk.empty());
  EXPECT_EQ(km.spontaneousCallback(1, true, false)(request), std::vector<Bytes>{cat({4}, kOk)});
  EXPECT_EQ(sunk, std::vector<Bytes>{entry1});
  km.setLogical(a, LogicalValue::int8(-1));
  EXPECT_EQ(sunk.back(), cat(text("spa"), {0, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF})) << "integers sign-extended";
  EXPECT_TRUE(km.takeSpontaneous().empty());
}

TEST(TelegramInstrumentTest, ProgramValuesForWeightsRampsAndLogicals) {
  TelegramInstrument km("4405");
  struct WeightCase {
    std::string setting;
    WeighingPoint point;
  };
  for (const WeightCase& c : std::vector<WeightCase>{
           {"A=123.45kg", {.gross = {12345, -2}, .net = {12345, -2}}},
           {"B=-0.5t,net=-0.25", {.gross = {-5, -1}, .net = {-25, -2}, .unit = 4, .tared = true}},
           {"C=12345e-2,unit=5,error=3,standstill=0,measured=0,zero-range=1,tared=1",
            {.gross = {12345, -2}, .net = {12345, -2}, .unit = 5, .standstill = false, .measured = false,
             .tared = true, .inside_zero_range = true, .error = 3}},
           {"D=+7e3pcs,net=2e3,tared=0", {.gross = {7, 3}, .net = {2, 3}, .unit = 8}},
       }) {
    std::string error;
    EXPECT_TRUE(km.applyWeightSetting(c.setting, &error)) << c.setting << ": " << error;
    EXPECT_EQ(km.weighingPoint(c.setting[0]), c.point) << c.setting;
  }
  std::string error;
  EXPECT_TRUE(km.applyRampSetting("A=0.05/100", &error)) << error;
  EXPECT_TRUE(km.applyRampSetting("D=1e3/20/4", &error)) << error;
  EXPECT_TRUE(km.hasRamps());
  for (const char* setting : {"12,1,3=bool:1", "300,2,5=int8:-3", "1,3,1=int16:-2", "65535,4,255=int32:70000",
                              "1,8,1=real:1.5", "1,9,1=text:hi, there"}) {
    EXPECT_TRUE(km.applyLogicalSetting(setting, &error)) << setting << ": " << error;
  }
  EXPECT_EQ(km.logical(LogicalAddress{12, 0, 1, 3}), LogicalValue::boolean(true));
  EXPECT_EQ(km.logical(LogicalAddress{44, 1, 2, 5}), LogicalValue::int8(-3));
  EXPECT_EQ(km.logical(LogicalAddress{1, 0, 3, 1}), LogicalValue::int16(-2));
  EXPECT_EQ(km.logical(LogicalAddress{255, 255, 4, 255}), LogicalValue::int32(70000));
  EXPECT_EQ(km.logical(LogicalAddress{1, 0, 8, 1}), LogicalValue::real32(1.5f));
  EXPECT_EQ(km.logical(LogicalAddress{1, 0, 9, 1}), LogicalValue::chars("hi, there"));

  const auto before = km.weighingPoint('A');
  for (const char* setting : {"E=1", "A=", "A1", "A=1.2.3", "A=1xyz", "A=.", "A=1,unit=16", "A=1,error=16",
                              "A=1,foo=1", "A=1,standstill=2", "A=1kg,net=1t", "A=2147483648", "A=1e200"}) {
    EXPECT_FALSE(km.applyWeightSetting(setting, &error)) << setting;
    EXPECT_FALSE(error.empty()) << setting;
  }
  EXPECT_EQ(km.weighingPoint('A'), before) << "a refused setting changed the point";
  for (const char* setting : {"A=0.005/100", "A=1/0", "A=0/10", "A=1kg/10", "A=1", "A=1/10/0", "E=1/10", "A=x/10"}) {
    EXPECT_FALSE(km.applyRampSetting(setting, &error)) << setting;
  }
  for (const char* setting : {"12,1=bool:1", "70000,1,1=bool:1", "1,1,256=bool:1", "1,1,1=bool:2",
                              "1,1,1=int8:200", "1,1,1=int16:40000", "1,1,1=float:1", "1,1,1=real:x",
                              "1,1,1=int32", "1,1,1"}) {
    EXPECT_FALSE(km.applyLogicalSetting(setting, &error)) << setting;
  }
}

// The program end to end: a 4405 with an initial value answers the driver's
// DATA datagrams (acknowledgement, then the reply with the request's TID and
// sequence number).
TEST(QksimModelProgramTest, UdpInstrumentAnswersTelegramsFromItsMemory) {
  ChildProcess program;
  ASSERT_TRUE(program.start(binDir() + "/qksim",
                            {"udp", "--address", "127.0.0.210", "--port", "11210", "--model", "4405",
                             "--set", "md13=1234", "--config-id", "0x01020304"},
                            {}, ::testing::TempDir() + "qksim-model-" + std::to_string(getpid())));
  ASSERT_TRUE(program.waitForOutput("Ctrl-C ends.\n")) << program.output();
  EXPECT_NE(program.output().find("Model 4405\n"), std::string::npos) << program.output();

  UdpPeer driver;
  ASSERT_TRUE(driver.bind("127.0.0.1", 0));
  struct Case {
    std::string request, reply;
  };
  uint32_t tid = 1;
  for (const Case& c : std::vector<Case>{{std::string("mrd\0\x0d", 5), std::string("qmrd\0\0\x04\xd2", 8)},
                                         {"V", "QV4405 V1.00"},
                                         {"av", "q\x04\x03\x02\x01"}}) {
    ASSERT_TRUE(driver.sendTo("127.0.0.210", 11210, netDatagram(tid, 0, 0, 100, c.request)));
    auto ack = driver.receive();
    auto reply = driver.receive();
    ASSERT_TRUE(ack && reply) << c.request;
    EXPECT_EQ(ack->bytes, netDatagram(tid, 0, 0, 100, "")) << c.request;
    EXPECT_EQ(reply->bytes, netDatagram(tid, 0, 0, 100, c.reply)) << c.request;
    ++tid;
  }
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.waitForExit());
  EXPECT_EQ(program.exitCode(), 0);
}

// The program's spontaneous telegrams on the network: after the switch, the
// "spa" request brings the --logical value and the --weight-ramp moves the
// weight asked for with "lsi", both to the driver's spontaneous port with
// sequence number 0.
TEST(QksimModelProgramTest, UdpInstrumentSendsSpontaneousTelegramsAfterTheSwitch) {
  UdpPeer spontaneous;
  ASSERT_TRUE(spontaneous.bind("127.0.0.1", 11317));
  ChildProcess program;
  ASSERT_TRUE(program.start(binDir() + "/qksim",
                            {"udp", "--address", "127.0.0.217", "--port", "11217", "--model", "4405",
                             "--weight", "A=1.00kg", "--weight-ramp", "A=0.01/20/5", "--logical",
                             "12,2,7=int8:-3", "--quiet"},
                            {}, ::testing::TempDir() + "qksim-spontaneous-" + std::to_string(getpid())));
  ASSERT_TRUE(program.waitForOutput("Ctrl-C ends.\n")) << program.output();

  UdpPeer driver;
  ASSERT_TRUE(driver.bind("127.0.0.1", 0));
  // The ramp runs before the switch: nothing may come yet. Then each
  // request gets its acknowledgement and reply.
  EXPECT_TRUE(spontaneous.silentFor(std::chrono::milliseconds(100)));
  struct Case {
    std::string request, reply;
  };
  uint32_t tid = 1;
  for (const Case& c : std::vector<Case>{{std::string("pss\0\x07", 5), "q"},
                                         {"lsiA", "qlsiA"},
                                         {std::string("spa\0\x0c", 5), "q"}}) {
    ASSERT_TRUE(driver.sendTo("127.0.0.217", 11217, netDatagram(tid, 0, 0, 40, c.request)));
    auto ack = driver.receive();
    auto reply = driver.receive();
    ASSERT_TRUE(ack && reply) << c.request;
    EXPECT_EQ(reply->bytes.substr(10, 2), std::string("\0\x28", 2)) << c.request << ": sequence number 40";
    EXPECT_EQ(reply->bytes.substr(14, c.reply.size()), c.reply) << c.request;
    ++tid;
  }
  bool spa = false;
  int slsi = 0;
  const std::string spa_entry("spa\0\x0c\x02\x07\xff\xff\xff\xfd", 11);
  EXPECT_TRUE(eventually([&] {
    auto datagram = spontaneous.receive(std::chrono::milliseconds(100));
    if (!datagram) return false;
    EXPECT_EQ(datagram->bytes.substr(10, 2), std::string(2, '\0')) << "sequence number 0";
    const std::string data = datagram->bytes.substr(14);
    spa = spa || data == spa_entry;
    if (data.rfind("slsiA", 0) == 0 && data.size() == 14) ++slsi;
    return spa && slsi >= 2;
  })) << "spa " << spa << ", slsi " << slsi;
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.waitForExit());
  EXPECT_EQ(program.exitCode(), 0);
}

// The program's phase options: running phases refuse the start until the
// refusal of a named block is what stops the sequence.
TEST(QksimModelProgramTest, UdpInstrumentRefusesPhaseStepsAsTold) {
  for (const auto& [option, value, refused] :
       {std::tuple<std::string, std::string, std::string>{"--phases-running", "", "as"},
        {"--fault", "refuse-phase:aw=Mix1", std::string("aw\x02\x04Mix1\x00\x07", 10)},
        {"--fault", "refuse-phase:au", std::string("au\x01\x2c", 4)}}) {
    std::vector<std::string> args{"udp", "--address", "127.0.0.218", "--port", "11218", "--model", "4405", option};
    if (!value.empty()) args.push_back(value);
    ChildProcess program;
    ASSERT_TRUE(program.start(binDir() + "/qksim", args, {},
                              ::testing::TempDir() + "qksim-phase-" + std::to_string(getpid()) + "-" + option + value));
    ASSERT_TRUE(program.waitForOutput("Ctrl-C ends.\n")) << program.output();
    UdpPeer driver;
    ASSERT_TRUE(driver.bind("127.0.0.1", 0));
    uint32_t tid = 1;
    for (const std::string& request :
         {std::string("as"), std::string("aw\x02\x04Mix1\x00\x07", 10), std::string("au\x01\x2c", 4)}) {
      ASSERT_TRUE(driver.sendTo("127.0.0.218", 11218, netDatagram(tid, 0, 0, 100, request)));
      auto ack = driver.receive();
      auto reply = driver.receive();
      ASSERT_TRUE(ack && reply) << option << " " << request;
      const std::string expected = request != refused ? std::string("q")
                                   : option == "--phases-running" ? std::string("e\x04\0\0", 4)
                                                                  : std::string("e\x03\0\0", 4);
      EXPECT_EQ(reply->bytes, netDatagram(tid, 0, 0, 100, expected)) << option << " " << value << " " << request;
      if (request == refused) break;
      ++tid;
    }
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(program.waitForExit());
    EXPECT_EQ(program.exitCode(), 0);
  }
}

TEST(QksimModelProgramTest, InstrumentOptionsThatDoNotFitAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases{
      {"udp", "--address", "127.0.0.210", "--set", "md13=1"},  // no --model
      {"udp", "--address", "127.0.0.210", "--fault", "slow:5"},  // no --model
      {"udp", "--address", "127.0.0.210", "--model", "4402", "--set", "md32=1"},  // outside 128 bytes
      {"udp", "--address", "127.0.0.210", "--model", "4405", "--echo"},
      {"udp", "--address", "127.0.0.210", "--model", "4405,4402"},
      {"udp", "--address", "127.0.0.210", "--model", "4405", "--versions", "20"},
      {"serial", "--slave", "A,B", "--model", "4402,4405,4401"},
      {"serial", "--slave", "A,B", "--model", "4402,"},
      {"udp", "--address", "127.0.0.210", "--weight", "A=1kg"},  // no --model
      {"udp", "--address", "127.0.0.210", "--model", "4402", "--weight", "B=1kg"},  // one point
      {"udp", "--address", "127.0.0.210", "--model", "4405", "--weight-ramp", "A=0.5/10"},  // weight 0
      {"serial", "--slave", "A", "--model", "4405", "--logical", "1,1,1=bool:2"},
      {"serial", "--slave", "A", "--model", "4405", "--logical"},
      {"udp", "--address", "127.0.0.210", "--phases-running"},  // no --model
      {"udp", "--address", "127.0.0.210", "--model", "4405", "--fault", "refuse-phase:ax"},
      {"udp", "--address", "127.0.0.210", "--model", "4405", "--fault", "refuse-phase:aw="},
  };
  for (const auto& args : cases) {
    RunResult result = runProgram(binDir() + "/qksim", args, {},
                                  ::testing::TempDir() + "qksim-model-usage-" + std::to_string(getpid()));
    EXPECT_EQ(result.exit_code, 2) << args[args.size() - 2] << " " << args.back() << "\n" << result.output;
    EXPECT_NE(result.output.find("Try 'qksim --help'"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace lumbra::test
