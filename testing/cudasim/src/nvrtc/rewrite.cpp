/*
 * Turns CUDA C source text into C++ text for the host compiler by searching and splicing strings,
 * without parsing or preprocessing. Searches run on a copy in which comments and the contents of
 * literals are blanks of the same length, so an offset found there is also valid in the original
 * source. One pass collects the kernels with their launch bounds, another collects replacements
 * for dynamic shared arrays as offset ranges. The result is put together in a fixed order:
 * renaming macros, the edited source, the kernel table, and the exported function that hands out
 * the table.
 */
#include "rewrite.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace cudasim {
namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Matches w only as a whole identifier. p may equal s.size(), where the comparison just fails, but
// must not exceed it, since compare would then throw.
bool word_at(const std::string& s, size_t p, const char* w) {
  const size_t n = std::char_traits<char>::length(w);
  if (s.compare(p, n, w) != 0) return false;
  if (p > 0 && ident_char(s[p - 1])) return false;
  return p + n >= s.size() || !ident_char(s[p + n]);
}

size_t skip_ws(const std::string& s, size_t p) {
  while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// Position just after the parenthesis matching the one at p.
size_t match_paren(const std::string& s, size_t p) {
  // s[p] must be the opening parenthesis itself. Text that ends before the depth returns to zero
  // gives npos, which callers have to test before using the result as an offset.
  int depth = 0;
  for (; p < s.size(); ++p) {
    if (s[p] == '(') ++depth;
    else if (s[p] == ')' && --depth == 0) return p + 1;
  }
  return std::string::npos;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Splits at commas outside brackets only: "64, max(2, 4)" gives "64" and "max(2, 4)". Blank input
// gives an empty vector, which callers read as no arguments.
std::vector<std::string> split_args(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(' || c == '<' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Finds the first character of p's line that is not a space. It lets the kernel scan pass over a
// macro definition that merely mentions the qualifier.
bool line_is_directive(const std::string& s, size_t p) {
  size_t b = s.rfind('\n', p);
  b = b == std::string::npos ? 0 : b + 1;
  b = skip_ws(s, b);
  return b < s.size() && s[b] == '#';
}

int line_of(const std::string& s, size_t p) {
  return 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(p), '\n'));
}

// Inside a function body: some enclosing brace follows a closing parenthesis.
bool in_function(const std::string& s, size_t p) {
  // Holds the offsets of the braces still open at p. A namespace brace is not preceded by a
  // closing parenthesis, so it does not count as a function.
  std::vector<size_t> open;
  for (size_t i = 0; i < p; ++i) {
    if (s[i] == '{') open.push_back(i);
    else if (s[i] == '}' && !open.empty()) open.pop_back();
  }
  for (size_t b : open) {
    size_t q = b;
    while (q > 0 && std::isspace(static_cast<unsigned char>(s[q - 1]))) --q;
    if (q > 0 && s[q - 1] == ')') return true;
  }
  return false;
}

// Removes __align__(...) and __attribute__((...)) from a declaration.
std::string strip_attributes(const std::string& d) {
  std::string out;
  for (size_t i = 0; i < d.size();) {
    if (word_at(d, i, "__align__") || word_at(d, i, "__attribute__")) {
      size_t q = d.find('(', i);
      size_t e = q == std::string::npos ? std::string::npos : match_paren(d, q);
      // An unbalanced attribute returns the declaration unchanged instead of cutting it at a
      // guessed place.
      if (e == std::string::npos) return d;
      i = e;
      continue;
    }
    out += d[i++];
  }
  return out;
}

// Replaces the half-open range [begin, end) of the original source by text.
struct Edit {
  size_t begin, end;
  std::string text;
};

// Inside a function, "extern __shared__ __align__(16) unsigned char raw[];" becomes a constant
// pointer "raw" of type unsigned char*, initialised from the block's dyn_smem. Declarations that
// do not fit the pattern are left as they are.
void dynamic_shared(const std::string& src, const std::string& scan, std::vector<Edit>* edits) {
  for (size_t p = 0; (p = scan.find("extern", p)) != std::string::npos; p += 6) {
    if (!word_at(scan, p, "extern")) continue;
    const size_t q = skip_ws(scan, p + 6);
    if (!word_at(scan, q, "__shared__")) continue;
    const size_t semi = scan.find(';', q);
    if (semi == std::string::npos) continue;
    // 10 is the length of "__shared__", so this takes what lies between the qualifier and the
    // semicolon.
    const std::string decl = trim(strip_attributes(scan.substr(q + 10, semi - q - 10)));
    const size_t lb = decl.rfind('[');
    if (lb == std::string::npos || decl.back() != ']') continue;
    size_t ne = lb;
    while (ne > 0 && std::isspace(static_cast<unsigned char>(decl[ne - 1]))) --ne;
    // Walks back over the identifier before the bracket. All that precedes it is the element type,
    // so types of several words such as "unsigned char" stay whole.
    size_t nb = ne;
    while (nb > 0 && ident_char(decl[nb - 1])) --nb;
    const std::string name = decl.substr(nb, ne - nb), type = trim(decl.substr(0, nb));
    if (name.empty() || type.empty()) continue;
    const std::string view =
        "reinterpret_cast<" + type + "*>(::cudasim::dev::self()->dyn_smem)";
    std::string text;
    if (in_function(scan, p)) {
      text = type + "* const " + name + " = " + view + ";";
    } else {
      // At file scope a macro repeats the view expression at each use, so it is evaluated by the
      // code that uses the array. The directive needs a line of its own, and the #line after it
      // gives the rest of the declaration's line its old number.
      text = "\n#define " + name + " (" + view + ")\n#line " + std::to_string(line_of(src, semi)) + "\n";
    }
    edits->push_back(Edit{p, semi + 1, text});
  }
}

// For each qualifier, looks back for a template or launch bounds, then forward for the name, the
// parameter list and a body.
void kernels(const std::string& scan, std::vector<KernelDecl>* out) {
  std::set<std::string> seen;
  for (size_t p = 0; (p = scan.find("__global__", p)) != std::string::npos; p += 10) {
    if (!word_at(scan, p, "__global__") || line_is_directive(scan, p)) continue;
    // The declaration starts after the previous statement or block.
    size_t start = scan.find_last_of(";{}", p);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string head = scan.substr(start, p - start);
    bool templated = false;
    for (size_t i = 0; i < head.size(); ++i) templated = templated || word_at(head, i, "template");
    // The table takes the address of each kernel by its plain name, which a template does not
    // have.
    if (templated) continue;
    KernelDecl k;
    // Stores up to two launch-bound expressions in k and returns the offset after the closing
    // parenthesis, or npos if there is none.
    auto bounds = [&](const std::string& s, size_t at) {
      const size_t o = s.find('(', at);
      const size_t e = o == std::string::npos ? std::string::npos : match_paren(s, o);
      if (e == std::string::npos) return std::string::npos;
      // e lies one past the closing parenthesis, so the length drops both: for "(2 * 32)" with o =
      // 0 and e = 8 it is 6, giving "2 * 32".
      auto args = split_args(s.substr(o + 1, e - o - 2));
      if (!args.empty()) k.max_threads = args[0];
      if (args.size() > 1) k.min_blocks = args[1];
      return e;
    };
    for (size_t i = 0; i < head.size(); ++i)
      if (word_at(head, i, "__launch_bounds__")) bounds(head, i);
    // The identifier seen last before the parameter list is the kernel's name: in "void
    // __launch_bounds__(64) f(" it is first "void", then "f".
    std::string last;
    size_t i = p + 10;
    bool ok = false;
    while (i < scan.size()) {
      i = skip_ws(scan, i);
      if (i >= scan.size()) break;
      // Must be tested before plain identifiers, or the attribute would be taken for the name and
      // its argument for the parameter list.
      if (word_at(scan, i, "__launch_bounds__")) {
        i = bounds(scan, i);
        if (i == std::string::npos) break;
      } else if (word_at(scan, i, "__attribute__") || word_at(scan, i, "__declspec")) {
        const size_t o = scan.find('(', i);
        i = o == std::string::npos ? o : match_paren(scan, o);
        if (i == std::string::npos) break;
      } else if (ident_char(scan[i])) {
        size_t e = i;
        while (e < scan.size() && ident_char(scan[e])) ++e;
        last = scan.substr(i, e - i);
        i = e;
      } else if (scan[i] == '(') {
        const size_t e = match_paren(scan, i);
        if (e == std::string::npos) break;
        const size_t b = skip_ws(scan, e);
        // Only a definition counts. A prototype ends in a semicolon and is dropped here.
        ok = b < scan.size() && scan[b] == '{';
        break;
      } else if (scan[i] == ';' || scan[i] == '{' || scan[i] == '}') {
        break;
      } else {
        ++i;
      }
    }
    // The name enters the set only once a body was found, so an earlier prototype does not hide
    // the definition. Conditionals are not evaluated, so a kernel defined in both branches of an
    // #if is listed once, with the bounds of the first.
    if (!ok || last.empty() || !seen.insert(last).second) continue;
    k.name = last;
    out->push_back(k);
  }
}

// The source with comments and string or character literals replaced by
// blanks, newlines kept, so positions and lines match the original.
std::string blank_comments_and_literals(const std::string& s) {
  std::string o = s;
  enum { kCode, kLine, kBlock, kStr, kChr } st = kCode;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i], next = i + 1 < n ? s[i + 1] : '\0';
    switch (st) {
      case kCode:
        if (c == '/' && next == '/') {
          st = kLine;
          o[i] = ' ';
        } else if (c == '/' && next == '*') {
          st = kBlock;
          o[i] = o[i + 1] = ' ';
          ++i;
        } else if (c == '"') {
          st = kStr;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                                  std::isxdigit(static_cast<unsigned char>(next)))) {
          st = kChr;
        }
        break;
      case kLine:
        if (c == '\n') st = kCode;
        else o[i] = ' ';
        break;
      case kBlock:
        if (c == '*' && next == '/') {
          o[i] = o[i + 1] = ' ';
          ++i;
          st = kCode;
        } else if (c != '\n') {
          o[i] = ' ';
        }
        break;
      case kStr:
      case kChr:
        // Blanks an escape as a pair, so that an escaped quote does not end the literal.
        if (c == '\\' && next != '\0' && next != '\n') {
          o[i] = o[i + 1] = ' ';
          ++i;
        } else if ((st == kStr && c == '"') || (st == kChr && c == '\'')) {
          st = kCode;
        } else if (c != '\n') {
          o[i] = ' ';
        }
        break;
    }
  }
  return o;
}

}  // namespace

HostProgram host_program(const std::string& src) {
  const std::string scan = blank_comments_and_literals(src);
  HostProgram hp;
  kernels(scan, &hp.kernels);
  std::vector<Edit> edits;
  dynamic_shared(src, scan, &edits);
  std::string text;
  // Kernels get names of their own in the host build, so that one called
  // like a C library function does not clash with it.
  for (const KernelDecl& k : hp.kernels) text += "#define " + k.name + " cudasim_kernel_" + k.name + "\n";
  text += "#line 1\n";
  std::string body = src;
  // Edits run from the last to the first, since a replacement changes the offsets of everything
  // behind it but nothing before it.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  for (const Edit& e : edits) body.replace(e.begin, e.end - e.begin, e.text);
  text += body;

  // A file name of its own keeps errors in the generated tail apart from those in the program's
  // own lines.
  text += "\n#line 1 \"cudasim-kernel-table\"\n";
  text += "namespace {\n";
  // C++ has no arrays of length zero, so without kernels the table is left out and the module info
  // gets a null pointer.
  if (!hp.kernels.empty()) {
    text += "const ::cudasim::KernelInfo cudasim_kernels_[] = {\n";
    for (const KernelDecl& k : hp.kernels) {
      // The renaming macro applies to the bare name but not inside the quotes, so the table keeps
      // the name the caller asks for. Bounds are pasted in as expressions for the host compiler to
      // evaluate; the parentheses make the cast cover all of "2 * 32".
      text += "  ::cudasim::dev::Launch<decltype(&" + k.name + "), &" + k.name + ">::info(\"" + k.name + "\", " + (k.max_threads.empty() ? "0" : "(int)(" + k.max_threads + ")") + ", " +
              (k.min_blocks.empty() ? "0" : "(int)(" + k.min_blocks + ")") + "),\n";
    }
    text += "};\n";
  }
  text += "}  // namespace\n";
  text +=
      "extern \"C\" __attribute__((visibility(\"default\"))) const ::cudasim::ModuleInfo*\n"
      "cudasim_module_bind(const ::cudasim::Runtime* rt) {\n"
      "  ::cudasim::dev::rt = rt;\n"
      "  static const ::cudasim::ModuleInfo info{::cudasim::kAbiVersion, " +
      std::to_string(hp.kernels.size()) + ", " + (hp.kernels.empty() ? "nullptr" : "cudasim_kernels_") +
      "};\n  return &info;\n}\n";
  hp.text = text;
  return hp;
}

}  // namespace cudasim
