// The utilities that need the toolkit's core library, as far as they run
// without a display: pictures loaded as images from the resource folders,
// the choice helpers on an item container of the test's own, and log
// collection with a stand-in for its progress dialog.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libs/lib_pelix/px_log.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/VekUtil.h"
#include "vek_gui/src/ui/VekUi.h"

namespace {

using namespace std::chrono_literals;

// The process-wide log's lines, for the time of a test.
class PxLogLines {
  public:
    // text_ and size_ are declared above stream_, so their initialisers have run before
    // open_memstream gets their addresses. With stream_ declared first, they would overwrite what
    // it had stored there.
    PxLogLines() : stream_(open_memstream(&text_, &size_)) {
        was_ = px_logto_get();
        px_log_set_stream(stream_);
        px_logto(PX_LOG_TO_STREAM);
    }
    // The order matters: logging goes back to its old destination and the stream is detached
    // before it is closed, so that no line is sent to a closed stream. fclose still updates the
    // buffer, which the caller of open_memstream must free, so free comes last.
    ~PxLogLines() {
        px_logto(was_);
        px_log_set_stream(nullptr);
        std::fclose(stream_);
        std::free(text_);
    }
    std::string text() {
        std::fflush(stream_);
        return std::string(text_, size_);
    }

  private:
    char* text_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
    uint32_t was_ = 0;
};

// Overlapping matches count too, since the search resumes one character past the last hit: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(VekImageManager, LoadsTheApplicationsPicturesFromItsResourceFolder) {
    // The variable is needed while forResources asks for the resource folder. The manager keeps
    // its own copy of the folder list, so the loads below still work once it is unset.
    setenv(VEK_RESOURCES_DIR_VARIABLE, VEK_SOURCE_RESOURCES_DIR, 1);
    std::unique_ptr<VekImageManager> images = VekImageManager::forResources();
    unsetenv(VEK_RESOURCES_DIR_VARIABLE);
    struct Picture {
        const char* name;
        int size;
    };
    for (const Picture& p : {Picture{"vek-warning-icon-16x16.png", 16},
                             Picture{"vek-warning-icon-32x32.png", 32},
                             Picture{"lock-circle-64x64.png", 64}, Picture{"domains-64x64.png", 64},
                             Picture{"domains-locked-64x64.png", 64},
                             Picture{"domains-warning-64x64.png", 64},
                             Picture{"vek-warning-icon-64x64.png", 64},
                             Picture{"vek-error-icon-64x64.png", 64},
                             Picture{"vek-info-icon-64x64.png", 64}}) {
        wxImage image;
        ASSERT_TRUE(images->LoadImage(image, p.name, wxBITMAP_TYPE_PNG)) << p.name;
        EXPECT_EQ(image.GetWidth(), p.size) << p.name;
        EXPECT_EQ(image.GetHeight(), p.size) << p.name;
    }
    wxImage logo;
    ASSERT_TRUE(images->LoadImage(logo, "PelixLogo-VEK-v2@2x.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(logo.GetWidth(), 210);
    EXPECT_FALSE(images->FindFile("License.txt").empty());
}

TEST(VekImageManager, TakesTheFirstFolderThatHoldsThePictureAndLogsAMissingOneOnce) {
    vek_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.at("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.at("b").c_str(), 0700), 0);
    wxArrayString folders;
    // The closing slash is required: FindFile joins folder and name as they stand, so "a" and
    // "q.png" would give "aq.png".
    folders.Add(dir.at("a/"));
    folders.Add(dir.at("b/"));
    VekImageManager images(&folders);  // it knows PNG from here on
    wxImage red(3, 2);
    red.SetRGB(wxRect(0, 0, 3, 2), 255, 0, 0);
    ASSERT_TRUE(red.SaveFile(dir.at("b/p.png"), wxBITMAP_TYPE_PNG));
    ASSERT_TRUE(red.SaveFile(dir.at("b/q.png"), wxBITMAP_TYPE_PNG));
    std::ofstream(dir.at("a/q.png")) << "not a picture";

    wxImage image;
    EXPECT_TRUE(images.LoadImage(image, "p.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(image.GetWidth(), 3);
    EXPECT_EQ(images.FindFile("q.png"), dir.at("a/q.png"));
    EXPECT_FALSE(images.LoadImage(image, "q.png", wxBITMAP_TYPE_PNG))
        << "the damaged copy of the first folder, and no other";

    PxLogLines log;
    EXPECT_FALSE(images.LoadImage(image, "none.png", wxBITMAP_TYPE_PNG));
    EXPECT_FALSE(images.LoadImage(image, "none.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(count(log.text(), "no picture none.png"), 1u) << log.text();

    // Without folders only a full path loads, never one from the working folder.
    VekImageManager bare(nullptr);
    EXPECT_TRUE(bare.LoadImage(image, dir.at("b/p.png"), wxBITMAP_TYPE_PNG));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From inside b the bare name does exist, so the refusal below comes from the test for an
    // absolute path and not from an absent file.
    ASSERT_EQ(chdir(dir.at("b").c_str()), 0);
    EXPECT_FALSE(bare.LoadImage(image, "p.png", wxBITMAP_TYPE_PNG));
    ASSERT_EQ(chdir(cwd), 0);
}

// An item container as a choice keeps its items, counting what replaces them.
class Items : public wxItemContainer {
  public:
    unsigned int GetCount() const override { return static_cast<unsigned int>(items.size()); }
    wxString GetString(unsigned int n) const override { return items[n]; }
    void SetString(unsigned int n, const wxString& s) override { items[n] = s; }
    void SetSelection(int n) override { selection = n; }
    int GetSelection() const override { return selection; }
    std::vector<wxString> items;
    int selection = wxNOT_FOUND;
    int cleared = 0;

  protected:
    int DoInsertItems(const wxArrayStringsAdapter& add, unsigned int pos, void**,
                      wxClientDataType) override {
        // pos + i keeps the added items in their given order. The result is the index of the last
        // one: two items put in at 0 give 1.
        for (unsigned int i = 0; i < add.GetCount(); ++i) {
            items.insert(items.begin() + pos + i, add[i]);
        }
        return static_cast<int>(pos + add.GetCount()) - 1;
    }
    void DoSetItemClientData(unsigned int, void*) override {}
    void* DoGetItemClientData(unsigned int) const override { return nullptr; }
    // Clearing drops the selection as well, so vekSetChoiceOptions has to read the selected text
    // before it replaces the items. The counter lets a test tell a list left alone from one
    // cleared and filled with the same strings.
    void DoClear() override {
        items.clear();
        selection = wxNOT_FOUND;
        ++cleared;
    }
    void DoDeleteOneItem(unsigned int pos) override { items.erase(items.begin() + pos); }
};

wxArrayString list(std::initializer_list<const char*> texts) {
    wxArrayString a;
    for (const char* t : texts) {
        a.Add(t);
    }
    return a;
}

TEST(VekChoices, FillAndSelectKeepingTheSelectionWhereItStillExists) {
    Items choice;
    const wxArrayString rates = list({"44.1 KHz", "48 KHz"});
    vekSetChoiceOptions(&choice, &rates);
    EXPECT_EQ(choice.GetCount(), 2u);
    const wxString pick = "48 KHz";
    EXPECT_TRUE(vekSetChoiceOption(&choice, &pick));
    EXPECT_EQ(choice.GetSelection(), 1);

    // The same strings: untouched, still selected.
    const int cleared = choice.cleared;
    // Both entries compare equal, so Clear and Append are skipped; the text is then looked up
    // again and lands on index 1.
    vekSetChoiceOptions(&choice, &rates);
    EXPECT_EQ(choice.cleared, cleared);
    EXPECT_EQ(choice.GetSelection(), 1);

    // Other strings: replaced; the selection follows its text.
    const wxArrayString more = list({"48 KHz", "96 KHz"});
    vekSetChoiceOptions(&choice, &more);
    EXPECT_EQ(choice.items, (std::vector<wxString>{"48 KHz", "96 KHz"}));
    EXPECT_EQ(choice.GetSelection(), 0);
    const wxArrayString without = list({"88.2 KHz"});
    vekSetChoiceOptions(&choice, &without);
    EXPECT_EQ(choice.GetSelection(), wxNOT_FOUND);

    const wxString absent = "1 KHz";
    EXPECT_FALSE(vekSetChoiceOption(&choice, &absent));
    EXPECT_FALSE(vekSetChoiceOption(&choice, nullptr));
    EXPECT_EQ(choice.GetSelection(), wxNOT_FOUND);
    vekSetChoiceOptions(&choice, nullptr);
    EXPECT_EQ(choice.GetCount(), 0u);
}

// The wx log's lines, for the time of a test.
class WxLogLines : public wxLog {
  public:
    // SetActiveTarget returns the target it replaces. The log now holds a bare pointer to this
    // object, so the destructor has to put the old target back.
    WxLogLines() : was_(wxLog::SetActiveTarget(this)) {}
    ~WxLogLines() override { wxLog::SetActiveTarget(was_); }
    std::vector<std::pair<wxLogLevel, wxString>> lines;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        lines.emplace_back(level, text);
    }

  private:
    wxLog* was_;
};

struct Progress : VekLogCollectionProgress {
    void Open() override { opened = true; }
    // Counts first and then compares, so abort_after = 3 gives true, true, false. The default of 1
    // << 30 pulses, at 50 ms each, would take well over a year, which in a test means no abort.
    bool Pulse() override { return ++pulses < abort_after; }
    void Close() override { closed = true; }
    bool opened = false;
    bool closed = false;
    int pulses = 0;
    int abort_after = 1 << 30;
};

// Writes the body as an executable shell script, at the same path on each call for one folder. The
// temporary stream is closed before the path is returned, which matters because Linux refuses to
// execute a file that is still open for writing.
std::string script(vek_test::TempDir& dir, const std::string& body) {
    const std::string path = dir.at("collect.command");
    std::ofstream(path) << "#!/bin/sh\n" << body;
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
}

TEST(VekLogCollection, ReportsTheEndOfTheScriptAndAScriptThatCannotStart) {
    vek_test::TempDir dir;
    WxLogLines log;
    Progress done;
    EXPECT_TRUE(vekRunLogCollection(script(dir, "exit 0\n"), done));
    EXPECT_TRUE(done.opened && done.closed);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().first, wxLOG_Message);
    EXPECT_EQ(log.lines.back().second, "Log collection finished successfully.");

    Progress missing;
    // posix_spawn reports the missing file, so the function returns before progress.Open. The
    // reason would go to outcome, which isn't passed here; the log gets the bare sentence.
    EXPECT_FALSE(vekRunLogCollection(dir.at("no-such.command"), missing));
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(log.lines.back().first, wxLOG_Error);
    EXPECT_EQ(log.lines.back().second, "Log collection failed.");
}

// Aborted by the user: the script's whole process group, a child it started
// included, receives SIGTERM.
TEST(VekLogCollection, AnAbortEndsTheScriptsProcessGroup) {
    vek_test::TempDir dir;
    const std::string child = dir.at("child.pid");
    // wait keeps the shell, and so the run, alive until the abort; without it the script would end
    // at once and count as finished. The sleep of 30 s outlasts the 5 s limit below, so a child
    // that merely ran its course would still be there.
    const std::string path = script(dir, "sleep 30 &\necho $! > " + child + "\nwait\n");
    // Abort once the script's child runs.
    struct Waiting : Progress {
        std::string pid_file;
        bool Pulse() override {
            ++pulses;
            std::ifstream in(pid_file);
            long pid = 0;
            // The read fails both while the file is absent and while the shell has created it but
            // not yet written the number; either way the run goes on.
            return !(in >> pid) || pid == 0;
        }
    } waiting;
    waiting.pid_file = child;
    EXPECT_FALSE(vekRunLogCollection(path, waiting));
    EXPECT_TRUE(waiting.closed);
    long pid = 0;
    std::ifstream(child) >> pid;
    ASSERT_GT(pid, 0);
    // The child is not ours to reap: it has ended once it is gone or a zombie.
    const auto ended = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        // The state letter follows the program name in brackets, and the name may itself hold
        // brackets, so the last one is sought. In "1234 (sleep) Z 1" it is at 11 and the state at
        // 13.
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    EXPECT_TRUE(vek_test::wait_until(ended, 5000ms)) << "the script's child outlived the abort";
}

}  // namespace
