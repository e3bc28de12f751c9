// Items: values from Motorola buffers and typed setters, write values and
// their truncation, quality and time stamp, properties, validity, copying
// from a template, the poll item registry, trace texts, and items read on
// one thread while another updates them and creates and deletes items.
#include "items/qk_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/oleauto.h"
#include "items/poll_item.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::NamedClient;
using lumbra::test::TestOwner;

using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<CQKPoint> makeItem(const char* name, VARTYPE type, ItemOwner* owner = nullptr) {
  auto item = std::make_unique<CQKPoint>();
  item->setName(name);
  item->setCanonicalType(type);
  item->setOwner(owner);
  return item;
}

// What a client reads (owned by the returned holder).
GPvariant readOf(const CQKPoint& item) {
  GPvariant read;
  EXPECT_EQ(item.getValue(&read.value), S_OK);
  return read;
}

std::uint64_t ticks(const FILETIME& time) { return fileTimeTicks(time); }

// Waits until the clock has moved past `time`, so that a later stamp is
// strictly newer.
void clockPast(const FILETIME& time) {
  while (ticks(fileTimeNow()) <= ticks(time)) std::this_thread::yield();
}

TEST(CQKPoint, ConstructionDefaults) {
  const FILETIME before = fileTimeNow();
  CQKPoint item;
  EXPECT_EQ(item.getState(), PollItem::idle);
  EXPECT_EQ(item.getDescription(), " ");
  EXPECT_EQ(item.getUnit(), " ");
  EXPECT_EQ(item.getLogicalType(), '-');
  EXPECT_EQ(item.getIoKind(), CQKPoint::ioDevice);
  EXPECT_EQ(item.getFlags(), 0);
  EXPECT_EQ(item.getQuality(), OPC_QUALITY_BAD);
  EXPECT_GE(ticks(item.getUpdateTime()), ticks(before));
  EXPECT_NE(item.getId(), 0u);
  EXPECT_EQ(findPollItem(item.getId()), &item);
  EXPECT_TRUE(CQKPoint::isValid(&item));
}

// An item made where a deleted one lived (the allocator hands the same
// address out again) has an id of its own: a telegram or queued write of
// the old item finds nothing, never the new one.
TEST(CQKPoint, IdsAreNeverReusedEvenAtTheSameAddress) {
  alignas(CQKPoint) unsigned char storage[sizeof(CQKPoint)];
  auto* first = new (storage) CQKPoint();
  const PollItem::ItemId oldId = first->getId();
  first->~CQKPoint();
  auto* second = new (storage) CQKPoint();
  EXPECT_NE(second->getId(), oldId);
  EXPECT_EQ(findPollItem(oldId), nullptr);
  EXPECT_FALSE(isRegistered(oldId));
  EXPECT_EQ(findPollItem(second->getId()), second);
  second->~CQKPoint();
}

TEST(CQKPoint, MotorolaBufferByCanonicalType) {
  const struct {
    VARTYPE type;
    Bytes buffer;
    int result;
    VARTYPE storedType;  // VT_EMPTY: nothing stored
    double value;
  } cases[] = {
      {VT_R4, {0x3F, 0xC0, 0x00, 0x00}, 1, VT_R4, 1.5},
      {VT_I4, {0xFF, 0xFF, 0xFF, 0xFE}, 1, VT_I4, -2},
      {VT_I4, {0x12, 0x34, 0x56, 0x78}, 1, VT_I4, 305419896},
      {VT_BOOL, {0x01, 0x00, 0x00, 0x00}, 1, VT_BOOL, -1},  // a bit stored least significant byte first
      {VT_BOOL, {0x00, 0x00, 0x00, 0x01}, 1, VT_BOOL, 0},   // only the first byte counts
      {VT_UI1, {0x05, 0x00, 0x00, 0x00}, 0, VT_EMPTY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    auto item = makeItem("mx1", c.type);
    EXPECT_EQ(item->setValueFromMotorolaBuffer(c.buffer.data()), c.result);
    const GPvariant read = readOf(*item);
    const VARIANT& v = read.value;
    ASSERT_EQ(v.vt, c.storedType);
    if (c.storedType == VT_R4) {
      EXPECT_EQ(v.fltVal, c.value);
    } else if (c.storedType == VT_I4) {
      EXPECT_EQ(v.lVal, c.value);
    } else if (c.storedType == VT_BOOL) {
      EXPECT_EQ(v.boolVal, c.value);
    }
    EXPECT_EQ(item->getQuality(), c.result == 1 ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD);
  }
}

TEST(CQKPoint, MotorolaBufferForTextKeepsValueAndLogs) {
  TestOwner owner;
  CapturedLog log;
  auto item = makeItem("mb0l10", VT_BSTR, &owner);
  item->setValue("kept");
  const std::uint8_t buffer[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(item->setValueFromMotorolaBuffer(buffer), 0);
  EXPECT_EQ(item->valueText(), ">kept<");
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CQKPoint::setValueFromMotorolaBuffer: type VT_BSTR not implemented yet"));
}

TEST(CQKPoint, SettersStoreTheirOwnTypes) {
  const unsigned char bytes[] = {1, 2, 3};
  GPvariant holder;
  holder.set(2.25);
  const struct {
    const char* what;
    void (*store)(CQKPoint&, const unsigned char*, const GPvariant&);
    VARTYPE type;
    std::string text;  // valueText
  } cases[] = {
      {"long", [](CQKPoint& i, auto, auto&) { i.setValue(-7L); }, VT_I4, ">-7<"},
      {"bool", [](CQKPoint& i, auto, auto&) { i.setValue(true); }, VT_BOOL, "1"},
      {"unsigned short", [](CQKPoint& i, auto, auto&) { i.setValue(static_cast<unsigned short>(65535)); }, VT_I4,
       ">65535<"},
      {"unsigned char", [](CQKPoint& i, auto, auto&) { i.setValue(static_cast<unsigned char>(200)); }, VT_UI1,
       ">200<"},
      {"float", [](CQKPoint& i, auto, auto&) { i.setValue(1.5f); }, VT_R4, ">1.500000<"},
      {"double", [](CQKPoint& i, auto, auto&) { i.setValue(2.5); }, VT_R8, "??unknown point type??"},
      {"char text", [](CQKPoint& i, auto, auto&) { i.setValue("abc"); }, VT_BSTR, ">abc<"},
      {"string", [](CQKPoint& i, auto, auto&) { i.setValue(std::string("x\0y", 3)); }, VT_BSTR,
       std::string(">x\0y<", 5)},
      {"bytes", [](CQKPoint& i, const unsigned char* b, auto&) { i.setValue(b, 3); }, VT_ARRAY | VT_UI1,
       ">\x01\x02\x03<"},
      {"GPvariant", [](CQKPoint& i, auto, const GPvariant& g) { i.setValue(g); }, VT_R8, "??unknown point type??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CQKPoint item;  // the canonical type (empty) does not change what is stored
    c.store(item, bytes, holder);
    EXPECT_EQ(readOf(item).value.vt, c.type);
    EXPECT_EQ(item.valueText(), c.text);
    EXPECT_EQ(item.getQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(item.getWriteValue().value.vt, VT_EMPTY);  // read and write values are apart
  }
}

TEST(CQKPoint, FailedStoreKeepsValueAndLogsTheErrorNumber) {
  TestOwner owner;
  CapturedLog log;
  auto item = makeItem("mb0l10", VT_BSTR, &owner);
  item->setMaxStringLength(10);
  item->setValue("old");
  item->setWriteValue("old");
  const std::uint8_t bytes[] = {1};
  // 2147942414 is E_OUTOFMEMORY printed with "%u"; the "d" after it belongs
  // to the line's format.
  const struct {
    void (*store)(CQKPoint&, const std::uint8_t*);
    const char* line;
  } cases[] = {
      {[](CQKPoint& i, auto) { i.setValue("new"); }, "CQKPoint::setWriteValue (LPCTSTR) catch e= 2147942414d"},
      {[](CQKPoint& i, const std::uint8_t* b) { i.setValue(b, 1); },
       "CQKPoint::setWriteValue (LPCTSTR) catch e= 2147942414d"},
      {[](CQKPoint& i, auto) { i.setValue(std::string("new")); },
       "CQKPoint::setWriteValue (string) catch e= 2147942414d"},
      {[](CQKPoint& i, auto) { i.setWriteValue("new"); }, "CQKPoint::setWriteValue (sz) catch e= 2147942414d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    oleauto_testing::failNextAllocations(1);
    c.store(*item, bytes);
    oleauto_testing::failNextAllocations(0);
    EXPECT_TRUE(log.hasLineEndingWith(c.line));
  }
  EXPECT_EQ(item->valueText(), ">old<");
  EXPECT_EQ(item->writeValueText(), ">old<");
}

TEST(CQKPoint, WrittenTextIsCutToMaxStringLength) {
  TestOwner owner;
  CapturedLog log;
  auto item = makeItem("mb0l224", VT_BSTR, &owner);
  item->setMaxStringLength(224);
  const std::string text(300, 'A');
  const std::string kept(224, 'A');

  GPvariant written;
  written.set(text);
  item->setWriteValue(written.value);
  EXPECT_EQ(utf8FromBstr(item->getWriteValue().value.bstrVal), kept);
  EXPECT_TRUE(log.hasLineEndingWith("CQKPoint::setWriteValue (VARIANT) string truncated to " + kept + " P:mb0l224"));

  item->setWriteValue(text.c_str());
  EXPECT_EQ(utf8FromBstr(item->getWriteValue().value.bstrVal), kept);
  EXPECT_TRUE(log.hasLineEndingWith("CQKPoint::setWriteValue (sz) string truncated mb0l224"));

  const std::size_t lines = log.lines().size();
  item->setWriteValue(kept.c_str());  // exactly the maximum: no cut, no line
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(item->getReadValue().value.vt, VT_EMPTY);
}

// maxStringLength counts UTF-16 units; a character outside the BMP takes two
// and is kept or left out whole, never split into a lone half.
TEST(CQKPoint, WrittenTextIsNeverCutInsideASurrogatePair) {
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string text = "ab" + face + "c";    // a b D83D DE00 c
  const struct {
    std::uint16_t maxLength;
    std::string kept;
  } cases[] = {
      {2, "ab"},
      {3, "ab"},  // the cut would fall between the two halves
      {4, "ab" + face},
      {5, text},
      {1, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxLength);
    TestOwner owner;
    CapturedLog log;
    auto item = makeItem("mb0l20", VT_BSTR, &owner);
    item->setMaxStringLength(c.maxLength);

    GPvariant written;
    written.set(text);
    item->setWriteValue(written.value);
    EXPECT_EQ(utf8FromBstr(item->getWriteValue().value.bstrVal), c.kept);
    if (c.kept != text) {
      EXPECT_TRUE(log.hasLineEndingWith("CQKPoint::setWriteValue (VARIANT) string truncated to " + c.kept +
                                        " P:mb0l20"));
    }

    item->setWriteValue("");
    item->setWriteValue(text.c_str());
    EXPECT_EQ(utf8FromBstr(item->getWriteValue().value.bstrVal), c.kept);
    EXPECT_EQ(log.hasLineEndingWith("CQKPoint::setWriteValue (sz) string truncated mb0l20"), c.kept != text);
  }
}

TEST(CQKPoint, QualityBadButTimeFreshWhileTheOwnerCloses) {
  TestOwner owner;
  auto item = makeItem("md20", VT_I4, &owner);
  const FILETIME created = item->getUpdateTime();
  clockPast(created);
  item->setValue(5L);
  EXPECT_EQ(item->getQuality(), OPC_QUALITY_GOOD);

  owner.closing = true;
  const FILETIME first = item->getUpdateTime();
  EXPECT_GT(ticks(first), ticks(created));
  clockPast(first);
  item->setValue(6L);
  EXPECT_EQ(item->getQuality(), OPC_QUALITY_BAD);
  EXPECT_GT(ticks(item->getUpdateTime()), ticks(first));
  EXPECT_EQ(item->valueText(), ">6<");
}

TEST(CQKPoint, NewValueTraceAtMessageDebugLevel) {
  TestOwner owner;
  CapturedLog log;
  messageDebugLevel = 4;
  auto word = makeItem("md20", VT_I4, &owner);
  word->setValue(-2L);
  auto text = makeItem("ST_DEVICE_VERSION", VT_BSTR, &owner);
  text->setFlag(CQKPoint::itemLocal);
  text->setValue("4403");
  auto real = makeItem("mr10", VT_R4, &owner);
  real->setValue(static_cast<long>(3));  // printed as the canonical type says
  auto bit = makeItem("mx5", VT_BOOL, &owner);
  bit->setValue(true);  // the VARIANT's true, -1
  messageDebugLevel = 0;
  word->setValue(1L);  // below level 3: no trace

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CQKPoint::newValueFromDevice: new value for md20"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CQKPoint::printReadValue:VT_I4 md20 = -2"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CQKPoint::printReadValue:VT_R4 mr10 = 3.000000"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CQKPoint::printReadValue:VT_BOOL mx5 = -1"));
}

TEST(CQKPoint, Properties) {
  auto item = makeItem("mr10", VT_R4);
  item->setUnit("kg");
  item->setDescription("tare");
  EXPECT_EQ(item->getPropertyCount(), 7);
  std::vector<CQKPoint::Property> list;
  item->listProperties(list);
  const struct {
    const char* name;
    std::uint32_t id;
    VARTYPE type;
  } expected[] = {{"Item Canonical DataType", 1, VT_I2}, {"Item Value", 2, VT_R4},
                  {"Item Quality", 3, VT_I2},            {"Item Timestamp", 4, VT_DATE},
                  {"Item Access Rights", 5, VT_I4},      {"Item Description", 101, VT_BSTR},
                  {"Unit", 100, VT_BSTR}};
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].id, expected[i].id);
    EXPECT_EQ(list[i].type, expected[i].type);
  }
  EXPECT_EQ(utf8FromBstr(item->getPropertyValue(100).value.bstrVal), "kg");
  EXPECT_EQ(utf8FromBstr(item->getPropertyValue(101).value.bstrVal), "tare");
  EXPECT_EQ(item->getPropertyValue(2).value.vt, VT_EMPTY);
}

// Writes over the signature, as a stray pointer would.
class DamagedItem : public CQKPoint {
 public:
  void damage() { signature[3] ^= 0x40; }
};

TEST(CQKPoint, Validity) {
  EXPECT_FALSE(CQKPoint::isValid(nullptr));
  DamagedItem item;
  EXPECT_TRUE(CQKPoint::isValid(&item));
  item.damage();
  EXPECT_FALSE(CQKPoint::isValid(&item));
}

TEST(CQKPoint, CopyOfATemplate) {
  TestOwner owner;
  CQKPoint master;
  CQKPoint scratch;
  scratch.setName("md5");
  scratch.setAlias("Weight");
  scratch.setOwner(&owner);
  scratch.setCanonicalType(VT_I4);
  scratch.setIoKind(CQKPoint::ioStatus);
  scratch.setFlag(CQKPoint::itemSpm | CQKPoint::itemBlockable);
  scratch.setSizeBits(32);
  scratch.setElementIndex(5);
  scratch.setMaxStringLength(12);
  scratch.setLogicalType('U');
  scratch.setLogicalAddress({1, 2, 3, 4, 5, 6, 7});
  scratch.setDescription("net");
  scratch.setIsDependent(true);
  scratch.setMaster(&master);
  scratch.addDependent(&master);
  scratch.setValue("text");
  scratch.setWriteValue(9L);
  scratch.value.vt = VT_I4;  // the toolkit's value
  scratch.value.lVal = 77;

  const CQKPoint copy(scratch);
  EXPECT_NE(copy.getId(), scratch.getId());
  EXPECT_TRUE(isRegistered(copy.getId()));
  EXPECT_TRUE(CQKPoint::isValid(&copy));
  EXPECT_EQ(copy.getName(), "md5");
  EXPECT_EQ(copy.displayName(), "Weight");
  EXPECT_EQ(copy.getOwner(), &owner);
  EXPECT_EQ(copy.getCanonicalType(), VT_I4);
  EXPECT_EQ(copy.getFlags(), CQKPoint::itemSpm | CQKPoint::itemBlockable);
  EXPECT_EQ(copy.getSizeBits(), 32u);
  EXPECT_EQ(copy.getElementIndex(), 5);
  EXPECT_EQ(copy.getMaxStringLength(), 12);
  EXPECT_EQ(copy.getLogicalType(), 'U');
  EXPECT_EQ(copy.getLogicalAddress(), scratch.getLogicalAddress());
  EXPECT_EQ(copy.getDescription(), "net");
  EXPECT_TRUE(copy.getIsDependent());
  EXPECT_EQ(copy.valueText(), ">text<");
  EXPECT_EQ(copy.writeValueText(), ">9<");
  EXPECT_EQ(copy.value.lVal, 77);
  // Not taken from the template:
  EXPECT_EQ(copy.getIoKind(), CQKPoint::ioDevice);
  EXPECT_EQ(copy.getMaster(), nullptr);
  EXPECT_TRUE(copy.getDependents().empty());
}

TEST(PollItemRegistry, AnIdLeavesTheRegistryWithItsItem) {
  auto item = std::make_unique<CQKPoint>();
  const PollItem::ItemId id = item->getId();
  EXPECT_TRUE(isRegistered(id));
  EXPECT_EQ(findPollItem(id), static_cast<PollItem*>(item.get()));
  item.reset();
  // A reply that still carries the id finds nothing to apply itself to.
  EXPECT_FALSE(isRegistered(id));
  EXPECT_EQ(findPollItem(id), nullptr);
  EXPECT_EQ(findPollItem(0), nullptr);
}

TEST(PollItem, DisplayNameAndState) {
  CQKPoint item;
  item.setName("md13");
  EXPECT_EQ(item.displayName(), "md13");
  item.setAlias("Speed");
  EXPECT_EQ(item.displayName(), "Speed");
  EXPECT_EQ(item.getName(), "md13");
  item.setState(PollItem::pollSent);
  EXPECT_EQ(item.getState(), 2);
}

TEST(CQKPoint, Counters) {
  CQKPoint item;
  EXPECT_FALSE(item.incrementActivations());
  EXPECT_TRUE(item.incrementActivations());
  EXPECT_TRUE(item.isActive());
  EXPECT_EQ(item.decrementActivations(), 1);
  item.clearActivations();
  EXPECT_FALSE(item.isActive());

  EXPECT_TRUE(item.noPendingPokes());
  item.incrementPendingPokes();
  EXPECT_FALSE(item.noPendingPokes());
  item.decrementPendingPokes();
  item.decrementPendingPokes();  // not below 0
  item.incrementPendingPokes();
  EXPECT_FALSE(item.noPendingPokes());
}

TEST(CQKPoint, TraceTexts) {
  const std::string long60(60, 'x');
  const std::string cut = ">" + std::string(59, 'x') + "...<";
  const unsigned char blob[] = {'h', 'i'};
  const struct {
    void (*store)(GPvariant&, const unsigned char*);
    const char* value;  // valueText of a read value
    const char* write;  // writeValueText of the same write value
  } cases[] = {
      {[](GPvariant& g, auto) { g.set(true); }, "1", ">-1<"},  // the write trace prints the VARIANT_BOOL
      {[](GPvariant& g, auto) { g.set(false); }, "0", ">0<"},
      {[](GPvariant& g, auto) { g.set(-5L); }, ">-5<", ">-5<"},
      {[](GPvariant& g, auto) { g.set(0.25f); }, ">0.250000<", ">0.250000<"},
      {[](GPvariant& g, auto) { g.set(static_cast<unsigned char>(255)); }, ">255<", ">255<"},
      {[](GPvariant& g, auto) {
         VARIANT v;
         VariantInit(&v);
         v.vt = VT_UI2;
         v.uiVal = 65535;
         g.set(v);
       },
       ">65535<", ">65535<"},
      {[](GPvariant& g, auto) { g.set(std::string(59, 'x')); }, nullptr, nullptr},
      {[](GPvariant& g, const unsigned char* b) { g.set(b, 2); }, ">hi<", "BLOB ..."},
      {[](GPvariant& g, auto) { g.set(1.0); }, "??unknown point type??", "??unknown point type??"},
      {[](GPvariant&, auto) {}, "??unknown point type??", "??unknown point type??"},
  };
  for (const auto& c : cases) {
    GPvariant holder;
    c.store(holder, blob);
    CQKPoint item;
    item.setMaxStringLength(100);
    item.setValue(holder);
    item.setWriteValue(holder);
    const std::string shortText = ">" + std::string(59, 'x') + "<";
    EXPECT_EQ(item.valueText(), c.value != nullptr ? c.value : shortText);
    EXPECT_EQ(item.writeValueText(), c.write != nullptr ? c.write : shortText);
  }
  // Texts of 60 characters (UTF-16 units) or more keep 59, or 58 when the
  // 59th is the first half of a surrogate pair: the pair goes whole.
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const auto x = [](std::size_t n) { return std::string(n, 'x'); };
  const struct {
    std::string text;
    std::string trace;
  } longTexts[] = {
      {long60, cut},
      {x(58) + face, ">" + x(58) + "...<"},
      {x(58) + face + "y", ">" + x(58) + "...<"},
      {x(57) + face + "y", ">" + x(57) + face + "...<"},
      {x(57) + face, ">" + x(57) + face + "<"},  // 59 units: whole
  };
  for (const auto& c : longTexts) {
    SCOPED_TRACE(c.trace);
    CQKPoint item;
    item.setMaxStringLength(100);
    item.setValue(c.text);
    item.setWriteValue(c.text.c_str());
    EXPECT_EQ(item.valueText(), c.trace);
    EXPECT_EQ(item.writeValueText(), c.trace);
  }
}

TEST(CQKPoint, LogicalKeyOrder) {
  CQKPoint item;
  item.setLogicalAddress({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  EXPECT_EQ(logicalKey(item), 0x44331122u);
}

// Whether `trace` is ">" followed by at most `most` times `c` and "<": one
// whole value of the writer below, not a mix of two.
bool isUniformTrace(const std::string& trace, char c, std::size_t most) {
  if (trace.size() < 2 || trace.size() - 2 > most || trace.front() != '>' || trace.back() != '<') return false;
  return trace.find_first_not_of(c, 1) == trace.size() - 1;
}

// The toolkit's threads read items while the ticker thread stores values and
// the tree creates and deletes items (registry changes). Every read sees one
// whole state: the word never goes back, a text is never a mix of two, the
// flags the writer leaves alone stay set, quality is good or bad, and items
// stay registered while others come and go. Halfway the writer waits until
// the reader has made a whole pass, so reads happen between writes whatever
// the scheduler does. Runs under ThreadSanitizer.
TEST(CQKPointConcurrency, ReadersWhileValuesChangeAndItemsComeAndGo) {
  constexpr int kStores = 2000;
  TestOwner owner;
  auto word = makeItem("md20", VT_I4, &owner);
  auto text = makeItem("mb0l20", VT_BSTR, &owner);
  text->setMaxStringLength(20);
  word->setFlag(CQKPoint::itemSpm);
  word->setValue(-1L);
  text->setValue("");
  text->setWriteValue("");
  std::atomic<bool> halfway{false};
  std::atomic<bool> passAfterHalfway{false};
  std::atomic<bool> stop{false};

  std::thread writer([&] {
    for (int i = 0; i < kStores; ++i) {
      if (i == kStores / 2) {
        halfway = true;
        while (!passAfterHalfway.load()) std::this_thread::yield();
      }
      word->setValue(static_cast<long>(i));
      text->setValue(std::string(static_cast<std::size_t>(i % 30), 'a'));
      text->setWriteValue(std::string(static_cast<std::size_t>(i % 30), 'b').c_str());
      word->setFlag(CQKPoint::itemValuePending);
      word->clearFlag(CQKPoint::itemValuePending);
      owner.closing = (i % 7) == 0;
      auto fresh = std::make_unique<CQKPoint>(*word);
      fresh->setValue(1.5f);
    }
    stop = true;
  });

  long lastWord = -1;
  while (!stop.load()) {
    const bool afterHalfway = halfway.load();
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(word->getValue(&v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_GE(v.lVal, lastWord);
    lastWord = v.lVal;
    VariantClear(&v);
    EXPECT_EQ(text->getValue(&v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    VariantClear(&v);
    const std::string read = text->valueText();
    const std::string written = text->writeValueText();
    EXPECT_TRUE(isUniformTrace(read, 'a', 29)) << read;
    EXPECT_TRUE(isUniformTrace(written, 'b', 20)) << written;  // cut to maxStringLength
    const std::uint16_t quality = word->getQuality();
    EXPECT_TRUE(quality == OPC_QUALITY_GOOD || quality == OPC_QUALITY_BAD);
    EXPECT_EQ(word->getFlags() & ~CQKPoint::itemValuePending, CQKPoint::itemSpm);
    EXPECT_TRUE(isRegistered(word->getId()));
    EXPECT_TRUE(isRegistered(text->getId()));
    if (afterHalfway) passAfterHalfway = true;
  }
  writer.join();
  EXPECT_EQ(word->valueText(), ">1999<");
}

}  // namespace
