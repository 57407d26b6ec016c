/*
 * Runs git as a child process for the context store and turns its output and exit codes into typed
 * results. Calls made here go through git_strict, where a non-zero exit is an error, or git_plain,
 * where the caller reads the exit code. Queries on the seed repository take their prefix from
 * seed_args, while staging and committing use the work tree as the working directory. Committing
 * has a staging step and a recording step, so a caller that has already staged can enter at the
 * second. Nothing is cached, and a function that runs git several times can see another process's
 * change in between.
 */
#include "kyt-context/git_plumbing.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_runner.h"
#include "kyt-context/worktree_staging.h"

namespace kyt::context {

// Looping while start <= size also handles a last line without a line feed. "a\n b \n" gives "a"
// and "b"; the pass at start 6 finds an empty line, drops it and ends the loop. Use this for ids
// and branch names, not for paths, whose outer blanks would be lost.
std::vector<std::string> trimmed_lines(const store::GitOutput& out) {
  const std::string text = proto::utf8_lossy(out.stdout_bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = proto::trim_white_space(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// "-C" is an option of git itself, so it must come before the subcommand. For the same reason
// callers put other global options, such as --literal-pathspecs, first in `args`.
std::vector<std::string> seed_args(const ContextStore& store, std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-C", store.seed.string()};
  for (std::string_view a : args) out.emplace_back(a);
  return out;
}

ContextResult<store::GitOutput> git_strict(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                           std::optional<std::string_view> input) {
  auto out = store::run_git_strict(args, cwd, input);
  if (!out) return std::unexpected(ContextError::from_git(out.error()));
  return std::move(*out);
}

// A non-zero exit arrives as a normal value, so callers must check git_exit_zero before they use
// the output.
ContextResult<store::GitOutput> git_plain(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
  auto out = store::run_git(args, cwd, std::nullopt, store::git_time_limit());
  if (!out) return std::unexpected(ContextError::from_git(out.error()));
  return std::move(*out);
}

bool git_exit_zero(const store::GitOutput& out) { return out.code == 0; }

ContextResult<bool> git_branch_exists(const ContextStore& store, std::string_view name) {
  // The full ref name makes the match exact: a tag with the same short name does not count as a
  // branch.
  const std::string ref = "refs/heads/" + std::string(name);
  auto out = git_plain(seed_args(store, {"show-ref", "--verify", "--quiet", ref}));
  if (!out) return std::unexpected(out.error());
  return git_exit_zero(*out);
}

ContextResult<bool> git_commit_exists(const ContextStore& store, std::string_view revision) {
  // "^{commit}" peels an annotated tag to its commit and fails for a blob or tree, so "exists"
  // here means "leads to a commit".
  const std::string object = std::string(revision) + "^{commit}";
  auto out = git_plain(seed_args(store, {"cat-file", "-e", object}));
  if (!out) return std::unexpected(out.error());
  return git_exit_zero(*out);
}

// Git exits with 1 for "no" and with another non-zero code for errors, and both become false. A
// caller that must tell them apart has to ask git_commit_exists first.
ContextResult<bool> git_is_ancestor(const ContextStore& store, std::string_view a, std::string_view b) {
  auto out = git_plain(seed_args(store, {"merge-base", "--is-ancestor", a, b}));
  if (!out) return std::unexpected(out.error());
  return git_exit_zero(*out);
}

ContextResult<std::vector<std::string>> git_merge_bases(const ContextStore& store, std::string_view a,
                                                        std::string_view b) {
  const std::vector<std::string> commits{std::string(a), std::string(b)};
  return git_merge_bases(store, commits);
}

ContextResult<std::vector<std::string>> git_merge_bases(const ContextStore& store,
                                                        std::span<const std::string> commits) {
  std::vector<std::string> args = seed_args(store, {"merge-base", "--all"});
  // Without --octopus, git compares the first commit with an imagined merge of the others. For A,
  // B and C that could return an ancestor A shares with B but not with C.
  if (commits.size() > 2) args.emplace_back("--octopus");
  args.insert(args.end(), commits.begin(), commits.end());
  auto out = git_plain(args);
  if (!out) return std::unexpected(out.error());
  // Exit 1 with nothing written: no common ancestor.
  if (out->code == 1 && out->stdout_bytes.empty()) return std::vector<std::string>();
  // Other failures, such as an unknown commit, stay errors so that they cannot pass for histories
  // that share nothing.
  if (!git_exit_zero(*out)) {
    return std::unexpected(ContextError::make(ContextErrc::Other,
                                              fmt::format("git merge-base --all failed ({}): {}",
                                                          store::git_exit_text(out->code), out->stderr_text)));
  }
  return trimmed_lines(*out);
}

ContextResult<std::vector<std::string>> git_known_commits(const ContextStore& store,
                                                          std::span<const std::string> ids) {
  std::vector<std::string> known;
  if (ids.empty()) return known;
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  auto out = git_strict(seed_args(store, {"cat-file", "--batch-check=%(objecttype) %(objectname)"}), std::nullopt,
                        std::string_view(input));
  if (!out) return std::unexpected(out.error());
  // "commit <id>" for a commit held here, "<type> <id>" for other objects,
  // "<input> missing" for the rest.
  for (const std::string& line : trimmed_lines(*out)) {
    // The format prints the type first, so one prefix test drops other objects and "<input>
    // missing" lines; 7 is the length of "commit ".
    if (line.starts_with("commit ")) known.push_back(line.substr(7));
  }
  return known;
}

ContextResult<std::optional<std::string>> git_branch_tip(const ContextStore& store, std::string_view name) {
  const std::string ref = "refs/heads/" + std::string(name);
  // With --verify --quiet a missing ref gives a non-zero exit and no message, which becomes
  // nullopt below.
  auto out = git_plain(seed_args(store, {"rev-parse", "--verify", "--quiet", ref}));
  if (!out) return std::unexpected(out.error());
  if (!git_exit_zero(*out)) return std::optional<std::string>();
  return std::optional<std::string>(store::git_stdout_text(*out));
}

ContextResult<std::optional<std::string>> git_show_file(const ContextStore& store, std::string_view revision,
                                                        std::string_view path) {
  const std::string object = std::string(revision) + ":" + std::string(path);
  auto out = git_plain(seed_args(store, {"show", object}));
  if (!out) return std::unexpected(out.error());
  // An unknown revision also ends here, so nullopt does not prove that the revision exists and
  // merely lacks the path.
  if (!git_exit_zero(*out)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out->stdout_bytes));
}

ContextResult<std::optional<std::string>> git_adding_commit_message(const ContextStore& store,
                                                                    std::span<const std::string> revisions,
                                                                    std::string_view path) {
  // With -1 git counts only commits that pass the filter, so this finds the newest commit that
  // added the path, not the newest one overall. --end-of-options keeps a revision that starts with
  // a dash from being read as an option, and the later "--" does the same for the path.
  std::vector<std::string> args =
      seed_args(store, {"--literal-pathspecs", "log", "-1", "--diff-filter=A", "--format=%B", "--end-of-options"});
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.emplace_back("--");
  args.emplace_back(path);
  auto out = git_strict(args);
  if (!out) return std::unexpected(out.error());
  if (out->stdout_bytes.empty()) return std::optional<std::string>();
  // The output ends with the message's own line feed and git's separator, so "add x\n\n" becomes
  // "add x". Line feeds inside the message stay.
  std::string message = std::move(out->stdout_bytes);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return std::optional<std::string>(std::move(message));
}

ContextResult<AddingCommits> git_adding_commit_messages(const ContextStore& store,
                                                        std::span<const std::string> revisions,
                                                        std::string_view folder) {
  // With -z, messages and paths are both NUL-terminated; the \x01 put before each message is what
  // tells them apart in the loop below.
  std::vector<std::string> args = seed_args(
      store, {"--literal-pathspecs", "log", "--diff-filter=A", "--name-only", "-z", "--format=%x01%B", "--end-of-options"});
  args.insert(args.end(), revisions.begin(), revisions.end());
  args.emplace_back("--");
  args.emplace_back(folder);
  auto out = git_strict(args);
  if (!out) return std::unexpected(out.error());
  // Per commit: "\x01<message>" NUL, then its paths, each NUL-terminated,
  // the first after a line feed. No path begins with \x01.
  AddingCommits found;
  // The fields are views into out->stdout_bytes, so `out` must stay alive and unchanged until the
  // loop ends; what is kept is copied.
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    std::string_view field = take_nul_field(rest);
    if (field.starts_with('\x01')) {
      std::string& message = found.messages.emplace_back(field.substr(1));
      while (!message.empty() && message.back() == '\n') message.pop_back();
      continue;
    }
    if (field.starts_with('\n')) field.remove_prefix(1);
    // Paths belong to the message read last, hence size() - 1. Git lists newer commits first and
    // try_emplace keeps the first entry: if messages 0 and 1 both added "f/a.md", it maps to 0.
    // The check for an empty list keeps the index from wrapping below zero.
    if (!field.empty() && !found.messages.empty())
      found.message_of.try_emplace(std::string(field), found.messages.size() - 1);
  }
  return found;
}

// For ":100644 100644 aaa bbb M" the three searches stop at 7, 14 and 18, and the next blank is at
// 22, so the result is the 3 characters from 19, "bbb". If no blank follows the id, the length
// becomes huge and substr cuts it at the end of the record. The result is a view into `record`.
std::string_view raw_diff_new_id(std::string_view record) {
  std::size_t at = 0;
  for (int i = 0; i < 3 && at != std::string_view::npos; ++i) at = record.find(' ', at + 1);
  if (at == std::string_view::npos) return {};
  return record.substr(at + 1, record.find(' ', at + 1) - at - 1);
}

std::string_view take_nul_field(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view field = rest.substr(0, nul);
  // Clearing `rest` when no NUL is left lets callers loop until it is empty. Output that ends in a
  // NUL yields no extra empty field.
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return field;
}

ContextResult<std::vector<TreeEntry>> git_list_tree_entries(const ContextStore& store, std::string_view revision) {
  auto out = git_strict(seed_args(store, {"ls-tree", "-r", "-z", "--full-tree", revision}));
  if (!out) return std::unexpected(out.error());
  // "<mode> SP <type> SP <id> TAB <path> NUL" per entry.
  std::vector<TreeEntry> entries;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    const std::string_view record = take_nul_field(rest);
    // The first tab ends the metadata, which holds none itself, so later tabs belong to the path.
    // In "100644 blob 1234\ta b.md" the blanks are at 6 and 11, giving the type 11 - 6 - 1 = 4
    // characters. Records that do not fit this shape are skipped.
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view meta = record.substr(0, tab);
    const std::size_t s1 = meta.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : meta.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    std::string_view path = record.substr(tab + 1);
    if (path.empty()) continue;
    entries.push_back(TreeEntry{std::string(meta.substr(0, s1)), std::string(meta.substr(s1 + 1, s2 - s1 - 1)),
                                std::string(meta.substr(s2 + 1)), std::string(path)});
  }
  return entries;
}

ContextResult<std::vector<std::string>> git_list_tree(const ContextStore& store, std::string_view revision) {
  auto entries = git_list_tree_entries(store, revision);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (TreeEntry& e : *entries) paths.push_back(std::move(e.path));
  return paths;
}

ContextResult<std::map<std::string, std::string>> git_read_blobs(const ContextStore& store,
                                                                 std::span<const std::string> ids) {
  std::map<std::string, std::string> blobs;
  if (ids.empty()) return blobs;
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  auto out = git_strict(seed_args(store, {"cat-file", "--batch"}), std::nullopt, std::string_view(input));
  if (!out) return std::unexpected(out.error());
  // "<id> <type> <size>\n<contents>\n" per object, "<id> missing\n" for unknown ones.
  std::string_view rest = out->stdout_bytes;
  // Contents may hold line feeds, so they are taken by the size in the header, never by searching.
  // For "ab12 blob 3\nx\ny\n" the header gives 3, the contents are "x\ny", and 4 bytes are skipped
  // to reach the next header.
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) break;
    std::string_view header = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    const std::size_t s1 = header.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : header.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;  // missing
    std::size_t size = 0;
    for (char c : header.substr(s2 + 1)) size = size * 10 + static_cast<std::size_t>(c - '0');
    // Output cut off inside an object ends the parse; the blobs read before it are still returned.
    if (size > rest.size()) break;
    blobs.insert_or_assign(std::string(header.substr(0, s1)), std::string(rest.substr(0, size)));
    // The minimum covers a last object whose closing line feed is absent, where size + 1 would
    // pass the end.
    rest.remove_prefix(std::min(rest.size(), size + 1));
  }
  return blobs;
}

ContextResult<std::vector<std::string>> git_list_branches(const ContextStore& store) {
  auto out = git_strict(seed_args(store, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}));
  if (!out) return std::unexpected(out.error());
  return trimmed_lines(*out);
}

ContextResult<std::vector<std::string>> git_list_branches_by_recency(const ContextStore& store) {
  // Commit dates have whole seconds, so branches can tie; callers should not rely on recency to
  // order those.
  auto out = git_strict(
      seed_args(store, {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short)", "refs/heads/"}));
  if (!out) return std::unexpected(out.error());
  return trimmed_lines(*out);
}

ContextResult<void> git_create_branch(const ContextStore& store, std::string_view name, std::string_view commit) {
  auto out = git_strict(seed_args(store, {"branch", name, commit}));
  if (!out) return std::unexpected(out.error());
  return {};
}

ContextResult<void> git_merge_ff_only(const fs::path& worktree, std::string_view revision) {
  // Fails when the histories have diverged, so no merge commit is ever made here. On success the
  // work tree's files and index move along with the branch.
  auto out = git_strict({"merge", "--ff-only", std::string(revision)}, worktree);
  if (!out) return std::unexpected(out.error());
  return {};
}

ContextResult<std::optional<std::string>> git_commit_paths(const fs::path& worktree,
                                                           std::span<const std::string> paths,
                                                           std::string_view message,
                                                           std::vector<std::string>* left_out) {
  // An empty list means the whole work tree, not nothing: a caller whose selection came out empty
  // must not call this. `left_out` is used only in this case.
  if (paths.empty()) {
    if (auto staged = stage_worktree(worktree, false, left_out); !staged) return std::unexpected(staged.error());
  } else {
    // On standard input: a pull may stage more paths than one command line holds.
    std::string listed;
    // ":(literal)" keeps characters such as "*" in a name from matching other files, and the NUL
    // after each path lets names contain line feeds.
    for (const std::string& p : paths) listed += ":(literal)" + p + '\0';
    if (auto staged = git_strict({"add", "--pathspec-from-file=-", "--pathspec-file-nul"}, worktree,
                                 std::string_view(listed));
        !staged)
      return std::unexpected(staged.error());
  }
  // The commit takes the whole index, so anything staged before this call goes in along with
  // `paths`.
  return git_commit_staged(worktree, message);
}

ContextResult<std::optional<std::string>> git_commit_staged(const fs::path& worktree, std::string_view message) {
  // Exit 0 means the index equals HEAD, where "git commit" would fail for having nothing to
  // commit. Any other code goes on to the commit, which then reports a real problem itself.
  auto diff = git_plain({"diff", "--cached", "--quiet"}, worktree);
  if (!diff) return std::unexpected(diff.error());
  if (git_exit_zero(*diff)) return std::optional<std::string>();
  // The message goes on standard input: a conflict commit's may pass the
  // kernel's limit on one argument.
  if (auto c = git_strict({"commit", "-q", "-F", "-"}, worktree, message); !c) return std::unexpected(c.error());
  auto head = git_strict({"rev-parse", "HEAD"}, worktree);
  if (!head) return std::unexpected(head.error());
  return std::optional<std::string>(store::git_stdout_text(*head));
}

ContextResult<std::string> git_commit_merge(const fs::path& worktree, std::string_view other_parent,
                                            std::string_view message) {
  if (auto staged = stage_worktree(worktree, true, nullptr); !staged) return std::unexpected(staged.error());
  return git_commit_staged_merge(worktree, other_parent, message);
}

ContextResult<std::string> git_commit_staged_merge(const fs::path& worktree, std::string_view other_parent,
                                                   std::string_view message) {
  // The index is recorded as it stands, with no merging done here, so the caller must have settled
  // the contents first. There is no check for an unchanged tree either: the second parent is worth
  // recording even when the files equal HEAD's.
  auto tree = git_strict({"write-tree"}, worktree);
  if (!tree) return std::unexpected(tree.error());
  auto head = git_strict({"rev-parse", "HEAD"}, worktree);
  if (!head) return std::unexpected(head.error());
  const std::string head_id = store::git_stdout_text(*head);
  auto commit = git_strict({"commit-tree", store::git_stdout_text(*tree), "-p", head_id, "-p",
                            std::string(other_parent), "-F", "-"},
                           worktree, message);
  if (!commit) return std::unexpected(commit.error());
  std::string commit_id = store::git_stdout_text(*commit);
  // The last argument is the value HEAD must still have. If HEAD was A when read and another
  // process has since committed C, git refuses, the branch stays at C, and the new commit object
  // is left with no ref. head_id must therefore be the same value that was used as first parent.
  if (auto moved = git_strict({"update-ref", "HEAD", commit_id, head_id}, worktree); !moved) {
    return std::unexpected(moved.error());
  }
  return commit_id;
}

}  // namespace kyt::context
