// The simulated instrument's telegram layer, driven in-process: telegrams in,
// replies out, checked against the one memory image through its views.
// Expected replies are written out byte by byte. One case runs the program
// on the network at 127.0.0.210 (the other qksim tests take .200 to .209).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qksim/telegram_instrument.h"
#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::TelegramFaults;
using qksim::TelegramInstrument;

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
