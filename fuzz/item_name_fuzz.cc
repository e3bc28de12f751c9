// Item names as clients send them, through the item tree: dotted names to
// the root (AddTag without activation, findTag) and bare names to a topic's
// createPoint, on topics of the three device families. No name may crash or
// read past its text; a made item must be a memory item inside the family's
// memory, or none.
//
// Input: one byte that picks the topic's family, then the name.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/branch.h"
#include "core/topic.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

struct Tree {
  Tree() {
    // No driver is reachable under this namespace.
    setenv("QK_NAMESPACE", "item_name_fuzz.", 1);
    const int models[] = {2, 0, 5};
    const char* names[] = {"F1", "F2", "F3"};
    for (int i = 0; i < 3; ++i) {
      topics[i] = new CTopic(names[i]);
      topics[i]->setDevType(models[i]);
      root.addBranch(topics[i]);
    }
  }
  RootBranch root;
  CTopic* topics[3];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumbra::test::discardLogLines();
  static Tree tree;
  if (size == 0) return 0;
  const int family = data[0] % 3;
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<CQKPoint> item(tree.topics[family]->createPoint(name));
  if (item) {
    if (!item->testFlag(CQKPoint::itemSpm)) abort();  // no INI file: only memory items
    const uint64_t bits = item->getSizeBits();
    const uint64_t element = item->getElementIndex();
    const VARTYPE type = item->getCanonicalType();
    const bool counted = type == VT_BSTR || type == (VT_ARRAY | VT_UI1);  // texts and arrays: byte n
    const uint64_t address = counted ? element * 8 : element * bits;
    const uint64_t memory = family == 0 ? 1024 : 65536;
    if (address + bits > memory) abort();
  }
  const std::string dotted = std::string(family == 0 ? "F1." : family == 1 ? "F2." : "F3.") + name;
  tree.root.findTag(dotted);
  if (CQKPoint* added = tree.root.AddTag(dotted, "", VT_EMPTY, false)) tree.root.RemoveTag(added);
  return 0;
}
