/*
 * Turns the words typed so far into completion candidates, and builds the shell scripts that ask
 * for them. Complete tries its cases in order: nothing after an earlier "--", then the value of
 * the preceding option, then a value attached with "=", then option names. The scripts call the
 * program back with --completion-bash, so Complete returns whole words, which the bash script
 * trims before inserting.
 */
#include "cli/completion.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cli/flag_table.h"

namespace mailgauge::cli::detail {
namespace {

// Splits after the last slash: "/etc/ve" lists "/etc/" for names starting with "ve", and the
// results get "/etc/" back in front. Without a slash the current directory is read and no "./" is
// added. A directory that cannot be opened gives no names.
std::vector<std::string> FileNames(std::string_view prefix) {
  const std::size_t slash = prefix.rfind('/');
  const std::string directory_part =
      slash == std::string_view::npos ? std::string() : std::string(prefix.substr(0, slash + 1));
  const std::string_view base =
      slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);

  std::vector<std::string> names;
  std::error_code ec;
  const std::filesystem::path directory = directory_part.empty() ? "." : directory_part;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(base)) continue;
    if (name.starts_with('.') && !base.starts_with('.')) continue;
    // A separate error code, since the loop stops on ec: an entry whose type cannot be read is
    // still offered, without a slash.
    std::error_code type_ec;
    const bool is_directory = it->is_directory(type_ec);  // follows symbolic links
    names.push_back(directory_part + name + (is_directory ? "/" : ""));
  }
  return names;
}

std::vector<std::string> ValueCompletions(const Flag& flag, std::string_view prefix) {
  if (flag.id == FlagId::kConfigFile) return FileNames(prefix);
  return {};
}

// The option whose value the word after `word` would be, if any.
const Flag* OptionWantingValue(std::string_view word) {
  const Flag* flag = nullptr;
  if (word.starts_with("--") && word.find('=') == std::string_view::npos) {
    flag = FindLong(word.substr(2));
  } else if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    flag = FindShort(word[1]);
  }
  return flag != nullptr && TakesValue(*flag) ? flag : nullptr;
}

std::string ShellQuote(std::string_view text) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The program name for a comment line: a line feed in it must not end the
// comment and turn the rest into commands.
std::string CommentText(std::string_view program) {
  std::string out(program);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// A shell function name derived from the program name.
std::string FunctionName(std::string_view program) {
  // The leading underscore keeps a program name such as "7mail" from starting the function name
  // with a digit.
  std::string name = "_";
  for (const char c : program) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  return name + "_complete";
}

}  // namespace

std::vector<std::string> Complete(const std::vector<std::string>& words) {
  const std::string current = words.empty() ? std::string() : words.back();
  const std::size_t before = words.empty() ? 0 : words.size() - 1;
  // The word under the cursor is left out of the search: a "--" still being typed must list the
  // options.
  if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(before), "--") !=
      words.begin() + static_cast<std::ptrdiff_t>(before)) {
    return {};
  }

  std::vector<std::string> out;
  // Must come before the test for a leading "-" below, which would give nothing for a plain path.
  if (before > 0) {
    if (const Flag* flag = OptionWantingValue(words[before - 1])) {
      out = ValueCompletions(*flag, current);
      std::sort(out.begin(), out.end());
      return out;
    }
  }
  if (current.starts_with("--")) {
    if (const std::size_t eq = current.find('='); eq != std::string::npos) {
      // In "--config.file=/et" eq is 13, so the name is the 11 characters after the dashes and
      // "/et" is completed.
      const Flag* flag = FindLong(std::string_view(current).substr(2, eq - 2));
      if (flag != nullptr && TakesValue(*flag)) {
        for (const std::string& value :
             ValueCompletions(*flag, std::string_view(current).substr(eq + 1))) {
          out.push_back(current.substr(0, eq + 1) + value);
        }
      }
      std::sort(out.begin(), out.end());
      return out;
    }
  }
  if (!current.empty() && current[0] != '-') return {};

  // "--n" gives --no-help, --no-insecure and --no-use_ratelimit.
  const bool negated_forms = current.starts_with("--n");
  for (const Flag& flag : Flags()) {
    if (flag.hidden) continue;
    const std::string name = "--" + std::string(flag.name);
    if (name.starts_with(current)) out.push_back(name);
    if (negated_forms && !TakesValue(flag)) {
      const std::string negated = "--no-" + std::string(flag.name);
      if (negated.starts_with(current)) out.push_back(negated);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string BashCompletionScript(std::string_view program) {
  const std::string function = FunctionName(program);
  const std::string name = CommentText(program);
  // For --config.file=/et the script rejoins three words; cur is "/et" and keep is
  // "--config.file=", so the printed "--config.file=/etc/" is cut to "/etc/".
  return "# bash completion for " + name + "\n# Load it with: source <(" + name +
         " --completion-script-bash)\n" + function + R"sh(() {
  local cmd=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} i joining=0 line keep
  local -a words=()
  [[ $cmd == "~/"* ]] && cmd=$HOME/${cmd#"~/"}
  # Bash splits "--name=value" at "=" into three words; join them again so
  # the program sees the option as it was typed.
  for ((i = 1; i <= COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == "=" && ${#words[@]} -gt 0 && ${words[-1]} == --* && ${words[-1]} != *=* ]]; then
      words[-1]+="="
      joining=1
    elif ((joining)); then
      words[-1]+=${COMP_WORDS[i]}
      joining=0
    else
      words+=("${COMP_WORDS[i]}")
    fi
  done
  ((${#words[@]})) || return 0
  # The program prints whole words, but bash replaces only the text after the
  # last word break ("=" included), which right after "=" is nothing.
  [[ $cur == "=" ]] && cur=
  keep=${words[-1]%"$cur"}
  COMPREPLY=()
  while IFS= read -r line; do
    COMPREPLY+=("${line#"$keep"}")
  done < <("$cmd" --completion-bash "${words[@]}" 2>/dev/null)
  # A directory name is not finished: no blank after it.
  for line in "${COMPREPLY[@]}"; do
    if [[ $line == */ ]]; then
      compopt -o nospace 2>/dev/null
      break
    fi
  done
  return 0
}
complete -F )sh" + function + " " + ShellQuote(program) + "\n";
}

std::string ZshCompletionScript(std::string_view program) {
  const std::string function = FunctionName(program);
  const std::string name = CommentText(program);
  // Directories are added apart, with an empty suffix, so that typing can go on after the slash.
  // The raw string needs its own delimiter because the script contains a parenthesis followed by a
  // double quote.
  return "# zsh completion for " + name + "\n# Load it after compinit with: source <(" + name +
         " --completion-script-zsh)\n" + function + R"sh(() {
  local -a found directories others
  found=(${(f)"$(${~words[1]} --completion-bash "${(@)words[2,CURRENT]}" 2>/dev/null)"})
  directories=(${(M)found:#*/})
  others=(${found:#*/})
  (( $#directories )) && compadd -S '' -- "${directories[@]}"
  (( $#others )) && compadd -- "${others[@]}"
  return 0
}
compdef )sh" + function + " " + ShellQuote(program) + "\n";
}

}  // namespace mailgauge::cli::detail
