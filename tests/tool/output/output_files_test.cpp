// Output files are made so that nothing is lost and nothing is written anywhere else:
// every file is created exclusively, names that fit the directory work, and the
// clean-up on a signal leaves alone what the tool was told to ignore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "tool/input/fits_file.h"
#include "tool/output/output_files.h"
#include "tool/output/png_file.h"
#include "tool/input/tiff_file.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// Another user may plant a symbolic link at a temporary name in a shared directory; a
// writer that followed it would write wherever the link points.
TEST(TemporaryFileTest, WritersNeverFollowALinkAtTheirName) {
  const cli::Image image = greyImage(4, 3, std::vector<float>(12, 1.5f));
  using Writer = std::function<bool(const std::string&, std::string&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"FITS", [&](const std::string& p, std::string& e) { return cli::writeFits(p, image, {"h"}, e); }},
      {"TIFF", [&](const std::string& p, std::string& e) { return cli::writeTiff(p, image, {"h"}, e); }},
      {"PNG", [&](const std::string& p, std::string& e) { return cli::writePng(p, image, {}, false, e); }},
  };
  for (const auto& [format, write] : writers) {
    SCOPED_TRACE(format);
    TempDir dir;
    std::ofstream(dir / "victim") << "precious";
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "existing").c_str()), 0);
    std::string error;
    EXPECT_FALSE(write(dir / "dangling", error));
    EXPECT_FALSE(write(dir / "existing", error));
    EXPECT_EQ(readBytes(dir / "victim"), "precious");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling", "existing", "victim"}));
  }
}

// The temporary name adds a suffix to the final one: a final name that the file system
// takes must still work, and one it cannot take is refused before the run.
TEST(TemporaryFileTest, OutputNamesUpToTheFileSystemsLimitWork) {
  TempDir dir;
  const std::vector<float> f = starField(40, 40);
  writeFitsFixture(dir / "in.fits", -32, 40, 40, 1, {f.begin(), f.end()});
  const long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 5);
  const std::string longest = std::string(static_cast<std::size_t>(limit) - 5, 'o') + ".fits";
  const RunResult fits = runTool({"-q", "-n", "1", dir / "in.fits", dir / longest});
  EXPECT_EQ(fits.status, 0) << fits.err;
  const RunResult tooLong = runTool({"-q", "-n", "1", dir / "in.fits", dir / ("o" + longest)});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.err.find("too long"), std::string::npos) << tooLong.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits", longest}));
}

// Under nohup the hang-up is ignored from the start; a clean-up handler installed over
// it would end the run on a hang-up after all.
TEST(SignalTest, SignalsIgnoredAtStartStayIgnored) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);
    cli::PendingFiles pending;
    struct sigaction hup {}, term {};
    sigaction(SIGHUP, nullptr, &hup);
    sigaction(SIGTERM, nullptr, &term);
    _exit((hup.sa_handler == SIG_IGN ? 0 : 1) | (term.sa_handler != SIG_DFL ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the ignored hang-up got a handler";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "no clean-up handler for a termination";
}

}  // namespace
}  // namespace clitest
