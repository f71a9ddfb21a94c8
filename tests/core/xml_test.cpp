/*
 * Checks the helpers that read XML by local name, so that a device may use whatever namespace
 * prefixes it likes. Find walks down one named level at a time, Children collects the matching
 * children of one node, and Text reads a node's own text.
 */
#include "core/xml.hpp"

#include <gtest/gtest.h>

namespace vistrel::core::xml {
namespace {

TEST(XML, NamesSplitAtTheLastColon) {
  EXPECT_EQ(LocalName("s:Envelope"), "Envelope");
  EXPECT_EQ(PrefixOf("s:Envelope"), "s");
  EXPECT_EQ(LocalName("Envelope"), "Envelope");
  EXPECT_EQ(PrefixOf("Envelope"), "");
  EXPECT_EQ(LocalName("a:b:c"), "c");
  EXPECT_EQ(PrefixOf("a:b:c"), "a:b");
}

TEST(XML, ReadsByLocalNamesWhateverThePrefix) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<s:Envelope xmlns:s='urn:s' xmlns:t='urn:t'><s:Body><t:Profiles><!-- x --><Profile>a<b>no</b>"
      "<![CDATA[<c>]]></Profile><x:Profile xmlns:x='urn:x'> z </x:Profile><t:Name>n</t:Name></t:Profiles>"
      "</s:Body></s:Envelope>"));
  pugi::xml_node root = doc.document_element();
  pugi::xml_node profiles = Find(root, {"Body", "Profiles"});
  ASSERT_TRUE(profiles);
  auto all = Children(profiles, "Profile");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Text(all[0]), "a<c>");  // its own text and CDATA, not the child's
  EXPECT_EQ(Text(all[1]), " z ");
  // Where several children match a step, the first is taken.
  EXPECT_EQ(Find(root, {"Body", "Profiles", "Profile"}), all[0]);
  EXPECT_EQ(Text(Find(root, {"Body", "Profiles", "Name"})), "n");
  EXPECT_FALSE(Find(root, {"Body", "Missing", "Profile"}));
  // An empty node gives an empty node, so lookups can be chained and checked once at the end.
  EXPECT_FALSE(Find(pugi::xml_node(), {"Body"}));
  EXPECT_EQ(Find(root, {}), root);
  EXPECT_TRUE(Children(profiles, "Missing").empty());
  EXPECT_EQ(Text(pugi::xml_node()), "");
}

}  // namespace
}  // namespace vistrel::core::xml
