/*
 * Tests save_export, which writes an ExportRequest's content under a cleaned name into the
 * product's Statements folder in Documents and falls back to Downloads. As the tests show, a save
 * checks size first, then the name, then encoding and content, then moves files from an earlier
 * Statements folder, writes, and last opens or reveals the file. Each folder that fails is logged
 * and the last failure becomes the answer. The Exports fixture gives every test fresh Documents
 * and Downloads folders through FixedFolders, with a RecordingOpener and a LogCapture;
 * EarlierStatements adds the earlier folder.
 */
#include "services/exports.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/log.h"
#include "services/exports_support.h"
#include "services/file_names.h"

namespace kl {
namespace {

using namespace std::string_literals;
using test_support::FixedFolders;
using test_support::names_in;
using test_support::not_a_folder;
using test_support::read_file;
using test_support::RecordingOpener;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

// A UTF-8 byte-order mark, which each CSV starts with.
const std::string bom = "\xEF\xBB\xBF";
// Begins with the zip signature, so the workbook check accepts it; the shorter prefix tried below
// is refused.
const std::string zip_bytes = "PK\x03\x04 a workbook"s;
// Suffix of each name refusal, which begins with the name as sent, quoted.
const std::string no_name = " is not a statement export's name";

class Exports : public ::testing::Test {
 protected:
  // The Statements path is only computed here, because a save has to make that folder itself.
  Exports() {
    docs = tmp.path() / "Documents";
    downloads = tmp.path() / "Downloads";
    fs::create_directories(docs);
    fs::create_directories(downloads);
    folders.docs = docs;
    folders.dl = downloads;
    statements = docs / "Kestia Lumetra" / "Statements";
  }

  static ExportRequest request(std::string name, std::string content) {
    ExportRequest r;
    r.name = std::move(name);
    r.content = std::move(content);
    // Only a lower-case .xlsx suffix is seen here, so Report.XLSX gets no encoding; the test that
    // uses it sets its own.
    if (ends_with_xlsx(r.name)) r.encoding = "base64";
    return r;
  }
  static bool ends_with_xlsx(const std::string& name) {
    return name.size() >= 5 && name.substr(name.size() - 5) == ".xlsx";
  }

  Result<std::string> save(const ExportRequest& r) { return save_export(r, folders, opener); }

  // Refused exports write nothing at all.
  void expect_nothing_written() {
    EXPECT_EQ(names_in(docs), std::vector<std::string>{});
    EXPECT_EQ(names_in(downloads), std::vector<std::string>{});
  }

  TempDir tmp;
  fs::path docs, downloads, statements;
  FixedFolders folders;
  RecordingOpener opener;
  LogCapture log;
};

// Reduction drops spaces, slashes, brackets, non-ASCII bytes and leading dots and keeps the
// extension's case, so a sent path cannot climb out of the folder; an inner double dot stays.
TEST_F(Exports, NamesAreReducedToSafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Statement 2024/01.csv", "Statement202401.csv"},
      {"..hidden.CSV", "hidden.CSV"},
      {"R\xC3\xA9sum\xC3\xA9 (final).Html", "Rsumfinal.Html"},
      {"../../etc/x.xlsx", "etcx.xlsx"},
      {"a..html", "a..html"},
  };
  for (const auto& [sent, saved] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(accept_export_name(sent), saved);
  }
  // The file is written under the reduced name, not the sent one.
  const auto path = save(request("Statement 2024/01.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (statements / "Statement202401.csv").string());
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(Exports, RefusedNamesAreQuotedAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {".csv", R"(".csv")"},
      {"report", R"("report")"},
      {"report.pdf", R"("report.pdf")"},
      {"csv", R"("csv")"},
      {"\xC3\xA9.csv", "\"\xC3\xA9.csv\""},
      {"a\"b\\c\n.pdf", R"("a\"b\\c\n.pdf")"},
      // DEL and the C1 controls are escaped like the C0 ones; U+00A0 and later are not controls.
      {"a\x7F\xC2\x80\xC2\x9F\x01.pdf", R"("a\u007f\u0080\u009f\u0001.pdf")"},
      {"\xC2\xA0\xC2\xBF\xC3\x80.pdf", "\"\xC2\xA0\xC2\xBF\xC3\x80.pdf\""},
      {"a.csv.", R"("a.csv.")"},
      {"", R"("")"},
      // Names Windows keeps for a device, whatever follows their first full stop.
      {"CON.csv", R"("CON.csv")"},
      {"nul.tar.html", R"("nul.tar.html")"},
      {"Com1.xlsx", R"("Com1.xlsx")"},
      {"lpt9 .csv", R"("lpt9 .csv")"},
  };
  for (const auto& [sent, shown] : cases) {
    SCOPED_TRACE(sent);
    const auto result = save(request(sent, "x"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), shown + no_name);
  }
  // No case made a folder, so the name is checked before anything is written.
  expect_nothing_written();
}

// The 120-character limit counts the reduced name: 116 + 4 = 120 is accepted, 117 + 4 = 121 is
// refused, and two spaces on each side do not push the first over.
TEST_F(Exports, NameLimitCountsTheAcceptedName) {
  const std::string at_limit = std::string(116, 'a') + ".csv";
  const std::string over_limit = std::string(117, 'a') + ".csv";
  ASSERT_EQ(at_limit.size(), 120u);
  EXPECT_EQ(accept_export_name(at_limit), at_limit);
  EXPECT_EQ(accept_export_name(over_limit), std::nullopt);
  // Dropped characters do not count.
  EXPECT_EQ(accept_export_name("  " + at_limit + "  "), at_limit);

  auto refused = save(request(over_limit, "x"));
  ASSERT_FALSE(refused.ok());
  // The refusal quotes all 121 characters as sent.
  EXPECT_EQ(refused.error(), "\"" + over_limit + "\"" + no_name);
  auto saved = save(request(at_limit, "x"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, (statements / at_limit).string());
}

// A workbook must come with exactly base64, case-sensitive, and CSV or HTML with no encoding; an
// empty string counts as given. The .XLSX suffix is still taken as a workbook, and the message
// uses the reduced name, as ab.csv shows.
TEST_F(Exports, EncodingMustFitTheKind) {
  struct Case {
    std::string name;
    std::optional<std::string> encoding;
    std::string content;
    std::optional<std::string> failure;
  };
  const std::string workbook = base64_encode(zip_bytes);
  const Case cases[] = {
      {"Report.XLSX", "base64", workbook, std::nullopt},
      {"Report.XLSX", "BASE64", workbook, "Report.XLSX cannot be sent that way"},
      {"Report.XLSX", std::nullopt, workbook, "Report.XLSX cannot be sent that way"},
      {"Report.XLSX", "", workbook, "Report.XLSX cannot be sent that way"},
      {"a b.csv", "base64", "x", "ab.csv cannot be sent that way"},
      {"a.csv", "utf-8", "x", "a.csv cannot be sent that way"},
      {"a.html", "", "x", "a.html cannot be sent that way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.encoding.value_or("(absent)"));
    ExportRequest r = request(c.name, c.content);
    r.encoding = c.encoding;
    const auto result = save(r);
    if (c.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, (statements / c.name).string());
      EXPECT_EQ(read_file(*result), zip_bytes);
    }
  }
  // Of the seven cases only the accepted one left a file.
  EXPECT_EQ(names_in(statements), std::vector<std::string>{"Report.XLSX"});
}

TEST_F(Exports, WorkbookMustBeStrictBase64OfAZipArchive) {
  const std::string text = base64_encode(zip_bytes);  // "UEsDBCBhIHdvcmtib29r"
  // Decoding is strict and reports the decoder's message; once the outer space and tab are
  // trimmed, the inner space sits at offset 8, not 10. Bytes that decode but do not start like a
  // zip archive are refused too, empty content included.
  const std::pair<std::string, std::string> refused[] = {
      {text.substr(0, 4) + "\n" + text.substr(4),
       "the workbook is not base64: Invalid symbol 10, offset 4."},
      // Offsets count from the trimmed text.
      {" \t" + text.substr(0, 8) + " " + text.substr(8),
       "the workbook is not base64: Invalid symbol 32, offset 8."},
      {text.substr(0, text.size() - 1), "the workbook is not base64: Invalid padding"},
      {text.substr(0, 5), "the workbook is not base64: Invalid input length: 5"},
      {base64_encode("%PDF-1.7\n"), "the workbook is not a zip archive"},
      {base64_encode("PK\x03"), "the workbook is not a zip archive"},
      {"", "the workbook is not a zip archive"},
  };
  for (const auto& [content, failure] : refused) {
    SCOPED_TRACE(content);
    const auto result = save(request("a.xlsx", content));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), failure);
  }
  // None of the refusals wrote anything.
  expect_nothing_written();

  // Surrounding white space, line breaks included, goes before decoding.
  const auto saved = save(request("a.xlsx", "\r\n " + text + "\n"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The stored bytes are the decoded workbook, not the base64 text.
  EXPECT_EQ(read_file(*saved), zip_bytes);
}

// report.pdf would be refused by name, yet the answer is about size, so size is checked before the
// name. At exactly export_size_limit the save succeeds, and the file is three bytes larger for the
// byte-order mark.
TEST_F(Exports, SizeLimitComesFirst) {
  const auto over = save(request("report.pdf", std::string(export_size_limit + 1, 'x')));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the export is larger than this application saves");
  expect_nothing_written();

  const auto at = save(request("big.csv", std::string(export_size_limit, 'x')));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(fs::file_size(*at), export_size_limit + 3);
}

// A mark already at the start is not doubled; a partial mark or empty content still gets a full
// one in front.
TEST_F(Exports, CsvStartsWithOneByteOrderMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"a;b\r\n1;2\r\n", bom + "a;b\r\n1;2\r\n"},
      {bom + "a;b", bom + "a;b"},
      {"", bom},
      {"\xEF\xBB", bom + "\xEF\xBB"},
      {"\xC3\xA9t\xC3\xA9", bom + "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [content, written] : cases) {
    const auto path = save(request("s.csv", content));
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(read_file(*path), written);
    // Removing the file lets the next case reuse s.csv instead of getting a numbered name.
    fs::remove(*path);
  }
}

// A document type declaration stays in front only when complete and short: it ends at its first >,
// even inside quotes, while an unclosed one or one of 1100 characters gets the element before it.
// Every http-equiv, in any case, has its hyphen written as &#45;, while the shorter http-equi
// stays.
TEST_F(Exports, HtmlGetsThePolicyElementBeforeAnythingOfTheContent) {
  const std::string meta(export_policy_element);
  const std::pair<std::string, std::string> cases[] = {
      // Only a byte-order mark, white space and a document type declaration stay in front.
      {"<!DOCTYPE html><HTML><HEAD lang=\"en\"><title>s</title></HEAD>",
       "<!DOCTYPE html>" + meta + "<HTML><HEAD lang=\"en\"><title>s</title></HEAD>"},
      {bom + "\n <!doctype HTML PUBLIC \"a>b\">x",
       bom + "\n <!doctype HTML PUBLIC \"a>" + meta + "b\">x"},
      {bom + "<p>x</p>", bom + meta + "<p>x</p>"},
      {" <p>x</p>", meta + " <p>x</p>"},
      {"<p>no head</p>", meta + "<p>no head</p>"},
      {"", meta},
      {"<!DOCTYPE html", meta + "<!DOCTYPE html"},
      {"<!DOCTYPE " + std::string(1100, 'x') + ">",
       meta + "<!DOCTYPE " + std::string(1100, 'x') + ">"},
      // Whatever the markup holds before its head, the policy comes first.
      {"<body><header>x</header><script>s()</script></body>",
       meta + "<body><header>x</header><script>s()</script></body>"},
      {"<!-- <head> --><head></head>", meta + "<!-- <head> --><head></head>"},
      {"<script>s()</script><head></head>", meta + "<script>s()</script><head></head>"},
      {"<head data-x=\"a>b\"><script>s()</script>",
       meta + "<head data-x=\"a>b\"><script>s()</script>"},
      {"<title><head></title><script>s()</script>",
       meta + "<title><head></title><script>s()</script>"},
      // No meta element of the content acts: its pragma's name is written with a reference.
      {"<body><meta http-equiv=\"refresh\" content=\"0;url=https://x.example/?d\"></body>",
       meta + "<body><meta http&#45;equiv=\"refresh\" content=\"0;url=https://x.example/?d\">"
              "</body>"},
      {"<META HTTP-EQUIV=Refresh>http-equivhttp-Equiv",
       meta + "<META HTTP&#45;EQUIV=Refresh>http&#45;equivhttp&#45;Equiv"},
      {"http-equi", meta + "http-equi"},
  };
  for (const auto& [content, written] : cases) {
    SCOPED_TRACE(content);
    const auto path = save(request("s.html", content));
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(read_file(*path), written);
    fs::remove(*path);
  }
  // The element's length, 151 bytes, is checked so any change to it shows up here.
  EXPECT_EQ(meta.size(), 151u);
}

TEST_F(Exports, TakenNamesGetNumbers) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a.csv", {"a.csv", "a (2).csv", "a (3).csv"}},
      {"a.b.csv", {"a.b.csv", "a.b (2).csv"}},
  };
  for (const auto& [name, expected] : cases) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto path = save(request(name, std::to_string(i)));
      ASSERT_TRUE(path.ok()) << path.error();
      EXPECT_EQ(*path, (statements / expected[i]).string());
    }
    // Every earlier file keeps its own content.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(read_file(statements / expected[i]), bom + std::to_string(i));
  }
  // Three a files and two a.b files make five.
  EXPECT_EQ(names_in(statements).size(), 5u);  // no temporary file is left beside them
}

// With a.csv and a (2).csv to a (999).csv present, Statements counts as failed: the reason is
// logged, the export goes to Downloads and the 999 old files stay as they were.
TEST_F(Exports, AFolderWithEveryNumberTakenCountsAsFailed) {
  fs::create_directories(statements);
  write_file(statements / "a.csv", "old");
  for (int n = 2; n <= 999; ++n) write_file(statements / numbered_name("a.csv", n), "old");
  const auto path = save(request("a.csv", "new"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (downloads / "a.csv").string());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"could not save a.csv in " + statements.string() +
                                                  ": every name up to a (999).csv is taken"});
  EXPECT_EQ(names_in(statements).size(), 999u);
}

// HTML is opened only when open is set, whatever reveal says, and is never revealed; CSV and
// workbooks are never opened and are revealed only when reveal is true.
TEST_F(Exports, OpenAndRevealDependOnTheKind) {
  struct Case {
    std::string name;
    bool open;
    std::optional<bool> reveal;
    bool opened, shown;
  };
  const Case cases[] = {
      {"s.html", true, std::nullopt, true, false},  {"s.html", true, true, true, false},
      {"s.html", false, true, false, false},        {"s.html", false, std::nullopt, false, false},
      {"s.csv", true, std::nullopt, false, false},  {"s.csv", false, true, false, true},
      {"s.csv", true, false, false, false},         {"s.xlsx", false, true, false, true},
      {"s.xlsx", true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " open " + std::to_string(c.open) + " reveal " +
                 (c.reveal ? std::to_string(*c.reveal) : "absent"));
    // Cleared each case so the expectations see only this save's calls.
    opener.opened.clear();
    opener.shown.clear();
    ExportRequest r = request(c.name, c.name == "s.xlsx" ? base64_encode(zip_bytes) : "x");
    r.open = c.open;
    r.reveal = c.reveal;
    const auto path = save(r);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(opener.opened, c.opened ? std::vector<fs::path>{*path} : std::vector<fs::path>{});
    EXPECT_EQ(opener.shown, c.shown ? std::vector<fs::path>{*path} : std::vector<fs::path>{});
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A failed open becomes the save's answer, yet the written file is kept.
TEST_F(Exports, OpenFailureIsTheAnswerAndTheFileStays) {
  opener.open_failure = "no program opens text/html";
  ExportRequest r = request("s.html", "<p>x</p>");
  r.open = true;
  const auto result = save(r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no program opens text/html");
  EXPECT_EQ(names_in(statements), std::vector<std::string>{"s.html"});
}

// A failed reveal leaves the save successful and only adds a log line.
TEST_F(Exports, RevealFailureIsOnlyLogged) {
  opener.show_failure = "no file manager";
  ExportRequest r = request("s.csv", "x");
  r.reveal = true;
  const auto path = save(r);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"could not show " + *path +
                                                  " in its folder: no file manager"});
}

TEST_F(Exports, UnwritableDocumentsFallsBackToDownloads) {
  // As root a read-only folder still takes files; a file where the product folder belongs
  // stops the Statements folder for anyone.
  write_file(docs / "Kestia Lumetra", "in the way");
  const auto path = save(request("a.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (downloads / "a.csv").string());
  EXPECT_EQ(read_file(*path), bom + "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The reason is the system's text for a path part that is a file.
  EXPECT_EQ(lines[0], "could not save a.csv in " + statements.string() + ": " + not_a_folder);
}

// Both folders are blocked by a file on their path: each failure is logged in the order tried, and
// the answer is the error of Downloads, the last one.
TEST_F(Exports, EveryFolderFailingAnswersTheLastOne) {
  write_file(docs / "Kestia Lumetra", "in the way");
  const fs::path blocked = tmp.path() / "blocked";
  write_file(blocked, "in the way");
  folders.dl = blocked / "Downloads";
  const auto result = save(request("a.csv", "x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), folders.dl->string() + ": " + not_a_folder);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "could not save a.csv in " + statements.string() + ": " + not_a_folder,
                "could not save a.csv in " + folders.dl->string() + ": " + not_a_folder,
            }));
}

// A missing Documents folder is skipped without a log line; with both missing, the save fails with
// its own message.
TEST_F(Exports, MissingFolders) {
  folders.docs.reset();
  auto path = save(request("a.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (downloads / "a.csv").string());

  folders.dl.reset();
  const auto none = save(request("a.csv", "x"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "this machine has neither a Documents nor a Downloads folder");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Cleaning drops the characters Windows forbids in names and the C0, DEL and C1 controls, tab
// included, then trims outer white space and trailing dots and spaces. A non-breaking space inside
// stays, and a name can clean to nothing.
TEST(ExportFolderName, CleaningTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Kestia Lumetra", "Kestia Lumetra"},
      {" A:b*c<d>e?f|g\"h/i\\j. . ", "Abcdefghij"},
      {"x\x01\ty\x7F\xC2\x85\xC2\x9F\xC2\xA0z", "xy\xC2\xA0z"},
      {"\xC2\xA0 Name \xE3\x80\x80", "Name"},
      {"///", ""},
      {" ... ", ""},
      {"Lumetra", "Lumetra"},
  };
  for (const auto& [name, cleaned] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(clean_folder_name(name), cleaned);
  }
}

// The cleaned product name picks the folder under Documents; when it cleans to nothing, Statements
// sits directly in Documents.
TEST_F(Exports, ProductFolderFollowsTheCleanedName) {
  ExportRequest r = request("a.csv", "x");
  r.product_name = "Kestia: Pro. ";
  auto path = save(r);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (docs / "Kestia Pro" / "Statements" / "a.csv").string());

  r.product_name = "/?*";
  path = save(r);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (docs / "Statements" / "a.csv").string());
}

// Symbolic links. On Windows through CreateSymbolicLinkW (the toolchain's std::filesystem makes
// none there), which needs the privilege to make links or developer mode; a link is a reparse
// point.
#ifdef _WIN32
void make_link(const fs::path& target, const fs::path& link) {
  // A folder target needs the directory flag, or the link would be made as one to a file.
  const DWORD folder = fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           folder | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    throw std::runtime_error("CreateSymbolicLinkW: " + windows::last_error_text());
}
bool is_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Any reparse point counts as a link here.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
#else
void make_link(const fs::path& target, const fs::path& link) {
  if (fs::is_directory(target))
    fs::create_directory_symlink(target, link);
  else
    fs::create_symlink(target, link);
}
bool is_link(const fs::path& path) {
  return fs::is_symlink(path);
}
#endif

// Whether this system lets the test make symbolic links; the reason when it does not.
std::optional<std::string> links_cannot_be_made(const fs::path& folder) {
#ifdef _WIN32
  const fs::path probe = folder / "probe";
  fs::create_directories(probe / "target");
  // The link's attributes are checked as well as the return value, because the call can report
  // success without making a link.
  const bool made = CreateSymbolicLinkW(
      (probe / "link").c_str(), (probe / "target").c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Read at once, before later calls can change the thread's last error.
  const std::string why = made ? "" : windows::last_error_text();
  const bool link = is_link(probe / "link");
  fs::remove_all(probe);
  if (!link)
    return "no symbolic link can be made here: Windows makes them only with the privilege to "
           "make links or in developer mode, and Wine answers CreateSymbolicLinkW without making "
           "one (" +
           (made ? std::string("it answered TRUE") : why) + ")";
#else
  (void)folder;
#endif
  // Elsewhere links are taken to be possible.
  return std::nullopt;
}

// The Statements folder, or the product folder above it, a link to a folder elsewhere: the link is
// not followed, nothing lands where it points, and the export goes to Downloads.
TEST_F(Exports, ALinkOnTheWayToTheStatementsFolderIsNotFollowed) {
  if (const auto why = links_cannot_be_made(tmp.path())) GTEST_SKIP() << *why;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere / "Statements");
  // One pass with Statements as the link and one with the product folder as the link; each starts
  // from a freshly removed product folder.
  for (const bool product_folder : {false, true}) {
    SCOPED_TRACE(product_folder ? "the product folder is a link"
                                : "the Statements folder is a link");
    fs::remove_all(docs / "Kestia Lumetra");
    const fs::path link = product_folder ? docs / "Kestia Lumetra" : statements;
    if (!product_folder) fs::create_directories(docs / "Kestia Lumetra");
    make_link(product_folder ? elsewhere : elsewhere / "Statements", link);
    // Only lines logged in this pass are compared.
    const std::size_t before = log.lines().size();
    const auto path = save(request("a.csv", "x"));
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, (downloads / "a.csv").string());
    // The link's target stays empty, so nothing was written through it.
    EXPECT_EQ(names_in(elsewhere / "Statements"), std::vector<std::string>{});
    const auto lines = log.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        std::vector<std::string>{"could not save a.csv in " + statements.string() + ": " +
                                 link.string() + " is a link, which is not followed"});
    // Clears Downloads so the next pass saves a.csv under the same name.
    fs::remove(*path);
  }
  // A real folder again: the export is saved in Documents.
  fs::remove_all(docs / "Kestia Lumetra");
  // With the link gone, the Statements folder is made again and used.
  const auto path = save(request("a.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (statements / "a.csv").string());
}

// Adds an earlier Statements folder under Documents, outside the current product folder, whose
// files a save moves into the current Statements folder.
class EarlierStatements : public Exports {
 protected:
  EarlierStatements() {
    earlier = docs / "Lumetra" / "Statements";
    fs::create_directories(earlier);
  }
  fs::path earlier;
};

// Files move into Statements and a taken name gets the next number, so the earlier x.csv becomes x
// (2).csv while the current x.csv keeps its content.
TEST_F(EarlierStatements, AreMovedWithNumbersWhereNamesAreTaken) {
  fs::create_directories(statements / "2023");
  write_file(statements / "x.csv", "current");
  write_file(statements / "2023" / "kept.csv", "current");
  write_file(earlier / "x.csv", "earlier");
  write_file(earlier / "y.csv", "earlier y");
  fs::create_directories(earlier / "2023");
  write_file(earlier / "2023" / "old.csv", "earlier 2023");

  const auto path = save(request("a.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (statements / "a.csv").string());
  EXPECT_EQ(names_in(statements),
            (std::vector<std::string>{"2023", "a.csv", "x (2).csv", "x.csv", "y.csv"}));
  EXPECT_EQ(read_file(statements / "x.csv"), "current");
  EXPECT_EQ(read_file(statements / "x (2).csv"), "earlier");
  // Only files move: the sub-folder stays, and with it the earlier folders.
  EXPECT_EQ(names_in(earlier), std::vector<std::string>{"2023"});
  EXPECT_EQ(read_file(earlier / "2023" / "old.csv"), "earlier 2023");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  // Once emptied and removed there is nothing more to do.
  fs::remove_all(earlier / "2023");
  // With its sub-folder gone, the earlier folder is empty, and this save removes it together with
  // its parent.
  ASSERT_TRUE(save(request("b.csv", "x")).ok());
  EXPECT_FALSE(fs::exists(docs / "Lumetra"));
  const auto again = save(request("c.csv", "x"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(fs::exists(docs / "Lumetra"));
}

// An earlier folder that is a symbolic link (here to a stand-in for ~/.ssh), or one reached
// through a link, moves nothing; links inside a real earlier folder stay links, and what they
// point to stays where it is.
TEST_F(EarlierStatements, LinksAreNeverFollowed) {
  if (const auto why = links_cannot_be_made(tmp.path())) GTEST_SKIP() << *why;
  const fs::path keys = tmp.path() / "ssh";
  fs::create_directories(keys / "sub");
  write_file(keys / "id_ed25519", "private key");
  write_file(keys / "sub" / "known_hosts", "hosts");
  // Checks that the key folder's names and contents are exactly as made.
  const auto expect_keys_untouched = [&] {
    EXPECT_EQ(names_in(keys), (std::vector<std::string>{"id_ed25519", "sub"}));
    EXPECT_EQ(read_file(keys / "id_ed25519"), "private key");
    EXPECT_EQ(read_file(keys / "sub" / "known_hosts"), "hosts");
  };

  {
    SCOPED_TRACE("the Statements folder is a link");
    // The earlier folder is empty here, so remove deletes it and the link takes its place.
    fs::remove(earlier);
    make_link(keys, earlier);
    ASSERT_TRUE(save(request("a.csv", "x")).ok());
    expect_keys_untouched();
    EXPECT_EQ(names_in(statements), std::vector<std::string>{"a.csv"});
    // The link itself is neither moved nor removed.
    EXPECT_TRUE(is_link(earlier));
  }
  {
    SCOPED_TRACE("the earlier product folder is a link");
    // remove_all deletes a link without following it, so the key folder survives.
    fs::remove_all(docs / "Lumetra");
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    make_link(keys, elsewhere / "Statements");
    // Two links deep: the earlier product folder links to a folder whose Statements is itself a
    // link.
    make_link(elsewhere, docs / "Lumetra");
    ASSERT_TRUE(save(request("b.csv", "x")).ok());
    expect_keys_untouched();
    EXPECT_EQ(names_in(statements), (std::vector<std::string>{"a.csv", "b.csv"}));
  }
  {
    SCOPED_TRACE("links inside a real earlier folder");
    // The earlier product folder is a link at this point, so remove deletes just the link.
    fs::remove(docs / "Lumetra");
    fs::create_directories(earlier);
    make_link(keys / "id_ed25519", earlier / "key.csv");
    make_link(keys, earlier / "keys");
    write_file(earlier / "real.csv", "earlier");
    ASSERT_TRUE(save(request("c.csv", "x")).ok());
    expect_keys_untouched();
    EXPECT_EQ(names_in(statements),
              (std::vector<std::string>{"a.csv", "b.csv", "c.csv", "real.csv"}));
    // Only real.csv moved; the file link and the folder link stay behind.
    EXPECT_EQ(names_in(earlier), (std::vector<std::string>{"key.csv", "keys"}));
    EXPECT_TRUE(is_link(earlier / "key.csv"));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A file whose name is not Unicode cannot be moved, so it stays and with it the earlier folder;
// the earlier product folder also keeps a file that is not a statement.
TEST_F(EarlierStatements, WhatCannotBeMovedStaysAndSoDoTheFolders) {
  // A name that is not Unicode: bytes that are not UTF-8, or on Windows, whose names are UTF-16,
  // an unpaired surrogate.
#ifdef _WIN32
  const fs::path not_unicode = L"\xD800.csv";
#else
  const fs::path not_unicode = "\xFF\xFE.csv";
#endif
  write_file(earlier / not_unicode, "earlier");
  // write_file reports no failure, so whether the file exists is checked directly.
  if (!fs::exists(earlier / not_unicode))
    GTEST_SKIP() << "no file of such a name can be made here: Windows file systems take an "
                    "unpaired surrogate in a name, Wine refuses it (its host's names are UTF-8)";
  write_file(earlier / "z.csv", "earlier z");
  write_file(docs / "Lumetra" / "notes.txt", "the user's");

  ASSERT_TRUE(save(request("a.csv", "x")).ok());
  std::vector<fs::path> left;
  // fs::path values are compared, so the odd name never has to become a string.
  for (const auto& entry : fs::directory_iterator(earlier)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{not_unicode});
  EXPECT_EQ(read_file(statements / "z.csv"), "earlier z");
  EXPECT_TRUE(fs::exists(docs / "Lumetra" / "notes.txt"));
}

// When Statements cannot be made nothing moves: the move failure is logged first, then the save
// failure, and the export goes to Downloads.
TEST_F(EarlierStatements, StayWhenTheStatementsFolderCannotBeMade) {
  write_file(earlier / "x.csv", "earlier");
  write_file(docs / "Kestia Lumetra", "in the way");

  const auto path = save(request("a.csv", "x"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (downloads / "a.csv").string());
  EXPECT_EQ(names_in(earlier), std::vector<std::string>{"x.csv"});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "could not make " + statements.string() +
                          " to move the statements into: " + not_a_folder);
  EXPECT_EQ(lines[1], "could not save a.csv in " + statements.string() + ": " + not_a_folder);
}

// For a product named like the earlier folder, in lower case or its own case, or with no name at
// all, the earlier file stays and the default Statements folder is never made.
TEST_F(EarlierStatements, StayWhenTheProductFolderIsTheEarlierOne) {
  write_file(earlier / "x.csv", "earlier");
  for (const std::string product : {"lumetra", "Lumetra", ""}) {
    SCOPED_TRACE(product);
    ExportRequest r = request("a.csv", "x");
    r.product_name = product;
    ASSERT_TRUE(save(r).ok());
    EXPECT_EQ(read_file(earlier / "x.csv"), "earlier");
  }
  EXPECT_FALSE(fs::exists(statements));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kl
