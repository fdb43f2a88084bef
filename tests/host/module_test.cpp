// The host library driving the built module through its operation tables.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "host/document.h"
#include "host/fault_stream.h"
#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/memory_stream.h"
#include "host/property_list.h"
#include "tiff_writer.h"

namespace {

// The module is loaded once for the suite and shared through the statics, while each test opens
// its own streams and documents. Those are locals, so they are gone before TearDownTestSuite
// releases the module. The ModuleLoad test is a plain TEST because it needs no loaded module.
class ModuleTest : public ::testing::Test {
 protected:
  // A failure here would only skip the tests (gtest skips a suite whose set-up
  // failed), so the load's failure is kept for SetUp to fail each test with.
  static void SetUpTestSuite() {
    // Load's own text wins; the fallback is set only when a failed load left none, so the message
    // SetUp prints is never blank.
    if (host::FormatModule::Load({}, module_, &loadError_) != rc::kOk && loadError_.empty())
      loadError_ = "the module did not load";
  }
  static void TearDownTestSuite() { module_.reset(); }
  // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests
  // dereference module_ without a check.
  void SetUp() override { ASSERT_TRUE(module_) << loadError_; }
  static std::string loadError_;
  static std::unique_ptr<host::FormatModule> module_;
};
std::unique_ptr<host::FormatModule> ModuleTest::module_;
std::string ModuleTest::loadError_;

TEST_F(ModuleTest, DescribesBothFormats) {
  EXPECT_EQ(module_->info().version, 0x00030001u);
  EXPECT_EQ(module_->info().formatCount, 2u);
  EXPECT_EQ(module_->descriptor(host::format::kTiff).formatId, kFormatIdTiff);
  EXPECT_EQ(module_->descriptor(host::format::kDng).formatId, kFormatIdDng);
  EXPECT_EQ(host::WideText(module_->descriptor(host::format::kTiff).longName), "TIFF - Tag Image File Format");
  EXPECT_EQ(host::WideText(module_->descriptor(host::format::kDng).patterns), "*.dng");
  // DNG is read-only: the host's zeroed slots stay null.
  EXPECT_EQ(module_->operations(host::format::kDng).savePages, nullptr);
  // The counterpart to the null check above: if every slot of both tables were null, the DNG line
  // alone would still pass.
  EXPECT_NE(module_->operations(host::format::kTiff).savePages, nullptr);
}

// Two different failures: a path that does not exist, whose name must appear in the message, and a
// file that exists but is a TIFF image instead of a library. Neither may leave a module in m.
TEST(ModuleLoad, ReportsMissingAndBrokenModules) {
  std::unique_ptr<host::FormatModule> m;
  std::string why;
  EXPECT_EQ(host::FormatModule::Load("/nonexistent/libformat_tiff.so", m, &why), host::err::kModuleNotFound);
  EXPECT_NE(why.find("/nonexistent/libformat_tiff.so"), std::string::npos);
  EXPECT_EQ(host::FormatModule::LoadFile(TIFFHOST_SAMPLE, m, &why), host::err::kModuleLoadFailed);
  EXPECT_FALSE(m);
}

// A smaller number is the stronger match. The plain TIFF scores 1 against 3 and opens as TIFF;
// with the DNG version tag both score 1 and DNG wins.
TEST_F(ModuleTest, ProbeRanksTiffAndDng) {
  host::MemoryStream tiff(testtiff::Write({{}}));
  host::ProbeResult p = host::ProbeStream(*module_, tiff);
  EXPECT_EQ(p.tiff, 1u);
  EXPECT_EQ(p.dng, 3u);  // an ordinary TIFF is only a weak DNG
  EXPECT_EQ(p.best(), host::format::kTiff);

  testtiff::PageSpec dngPage;
  dngPage.dngVersion = true;
  host::MemoryStream dng(testtiff::Write({dngPage}));
  p = host::ProbeStream(*module_, dng);
  EXPECT_EQ(p.tiff, 1u);
  EXPECT_EQ(p.dng, 1u);
  EXPECT_EQ(p.best(), host::format::kDng);  // a tie goes to DNG

  host::MemoryStream empty;
  p = host::ProbeStream(*module_, empty);
  // The best result is already 4 here, so neither format claims the empty stream, and OpenStream
  // answers with the host's own code instead of picking a format.
  EXPECT_EQ(p.bestResult(), 4u);
  std::unique_ptr<host::Document> doc;
  EXPECT_EQ(host::Document::OpenStream(*module_, empty, doc), host::err::kNotTiffOrDng);
}

TEST_F(ModuleTest, FailingReadsLowerTheProbeResult) {
  host::MemoryStream inner(testtiff::Write({{}}));
  host::FaultStream faulty(inner);
  // The rule hits the first operation of any kind and every later one, so the probe gets nothing
  // from the stream. The same bytes score 1 and 3 when they can be read.
  faulty.AddRule(host::FaultRule{host::faultop::kAll, 1, true});
  host::ProbeResult p = host::ProbeStream(*module_, faulty);
  EXPECT_EQ(p.tiff, 4u);
  EXPECT_EQ(p.dng, 4u);
  // Shows that the probe ran into the injected faults, so the two 4s are not explained by a stream
  // that was never touched.
  EXPECT_GT(faulty.FaultsInjected(), 0u);
}

TEST_F(ModuleTest, DocumentCountsAndDescribesPages) {
  testtiff::PageSpec a{4, 3, "first page"}, b{2, 5, "second"};
  // The value 77 must not show up in the property checked for page 1: what is reported is how many
  // values the tag has, which is 1.
  b.tag34252 = 77;
  host::MemoryStream stream(testtiff::Write({a, b}));
  std::unique_ptr<host::Document> doc;
  ASSERT_EQ(host::Document::OpenStream(*module_, stream, doc), rc::kOk);
  EXPECT_EQ(doc->formatIndex(), host::format::kTiff);
  uint32_t pages = 0;
  ASSERT_EQ(doc->PageCount(&pages), rc::kOk);
  ASSERT_EQ(pages, 2u);

  host::ImageBuffer image;
  ASSERT_EQ(doc->PageInfo(0, image), rc::kOk);
  const HostImage& h = image.image();
  EXPECT_EQ(h.pixelKind, pixelkind::kGray8);
  EXPECT_EQ(h.width, 4u);
  EXPECT_EQ(h.height, 3u);
  EXPECT_EQ(h.bitCount, 8u);
  // An 8-bit grey page counts a full table of 2^8 = 256 entries.
  EXPECT_EQ(h.coloursUsed, 256u);
  EXPECT_TRUE(host::PropertiesWellFormed(image.properties()));
  const Property* fmt = host::FindProperty(image.properties(), FourCC("FMT "));
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(host::IntValue(*fmt), kFormatIdTiff);
  const Property* itype = host::FindProperty(image.properties(), FourCC("ITYP"));
  ASSERT_NE(itype, nullptr);
  EXPECT_EQ(host::IntValue(*itype), 10u);
  const Property* text = host::FindProperty(image.properties(), FourCC("TX02"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, proptype::kText);
  std::u16string_view t = host::TextValue(*text);
  // The text may run on past a terminator, so it is cut at the first NUL; without one, find gives
  // npos and substr keeps the whole text.
  EXPECT_EQ(t.substr(0, t.find(u'\0')), u"first page");
  ASSERT_EQ(image.AllocateDescribed(), rc::kOk);  // a described page can be given memory

  // The same buffer serves all the calls, so it is reset before each further page.
  image.Reset();
  ASSERT_EQ(doc->PageInfo(1, image), rc::kOk);
  EXPECT_EQ(image.image().width, 2u);
  EXPECT_EQ(image.image().pageIndex, 1);
  // The key is written as a number because its last byte, 0x02, is not a printable character.
  const Property* lig = host::FindProperty(image.properties(), 0x4C494702u);
  ASSERT_NE(lig, nullptr);
  EXPECT_EQ(host::IntValue(*lig), 1u);  // the value count of tag 34252

  image.Reset();
  // Indices count from 0, so with two pages 2 is the first one past the end. The index is signed,
  // so the lower side is tried as well.
  EXPECT_EQ(doc->PageInfo(2, image), rc::kPageOutOfRange);
  EXPECT_EQ(doc->PageInfo(-1, image), rc::kPageOutOfRange);
}

TEST_F(ModuleTest, BundledSampleOpensFromFile) {
  std::unique_ptr<host::Document> doc;
  ASSERT_EQ(host::Document::OpenFile(*module_, TIFFHOST_SAMPLE, false, doc), rc::kOk);
  uint32_t pages = 0;
  // Only a failure stops the test here; comparing with kOk would reject a warning too.
  ASSERT_FALSE(rc::IsFailure(doc->PageCount(&pages)));
  EXPECT_EQ(pages, 9u);  // page 1 has a SubIFDs array of three chains, one with sub-IFDs of its own
  host::ImageBuffer image;
  ASSERT_EQ(doc->PageInfo(0, image), rc::kOk);
  EXPECT_EQ(image.image().width, 32u);
  EXPECT_EQ(image.image().pixelKind, pixelkind::kGray8);  // associated alpha is not alpha
  const Property* text = host::FindProperty(image.properties(), FourCC("TX02"));
  ASSERT_NE(text, nullptr);
  // Only the first eight characters are compared, so whatever follows them in the page's text does
  // not matter.
  EXPECT_EQ(host::TextValueUtf8(*text).substr(0, 8), "Sample 0");
}

TEST_F(ModuleTest, MissingFileFailsWithTheHostsCode) {
  std::unique_ptr<host::Document> doc;
  EXPECT_EQ(host::Document::OpenFile(*module_, "/nonexistent.tif", false, doc), host::err::kOpenFailed);
}

}  // namespace
