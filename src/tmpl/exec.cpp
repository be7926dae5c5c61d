#include "tmpl/exec.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <vector>

#include "platform/thread_cache.hpp"
#include "tmpl/format.hpp"

namespace ovantra::tmpl::detail {
namespace {

enum class Flow { Normal, Break, Continue, Stop };

enum class Builtin {
  Call,
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Html,
  Js,
  UrlQuery,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge
};

struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int fixed;  // parameters before the variadic tail (or all of them)
  bool variadic;
};

constexpr BuiltinInfo kBuiltins[] = {
    {"call", Builtin::Call, 1, true},
    {"and", Builtin::And, 1, true},
    {"or", Builtin::Or, 1, true},
    {"not", Builtin::Not, 1, false},
    {"len", Builtin::Len, 1, false},
    {"index", Builtin::Index, 1, true},
    {"slice", Builtin::Slice, 1, true},
    {"print", Builtin::Print, 0, true},
    {"printf", Builtin::Printf, 1, true},
    {"println", Builtin::Println, 0, true},
    {"html", Builtin::Html, 0, true},
    {"js", Builtin::Js, 0, true},
    {"urlquery", Builtin::UrlQuery, 0, true},
    {"eq", Builtin::Eq, 1, true},
    {"ne", Builtin::Ne, 2, false},
    {"lt", Builtin::Lt, 2, false},
    {"le", Builtin::Le, 2, false},
    {"gt", Builtin::Gt, 2, false},
    {"ge", Builtin::Ge, 2, false},
};

// The parser numbers functions by kBuiltinNames; this table must follow the same order.
constexpr bool sameOrder() {
  if (std::size(kBuiltins) != std::size(kBuiltinNames)) return false;
  for (size_t k = 0; k < std::size(kBuiltins); ++k) {
    if (kBuiltins[k].name != kBuiltinNames[k]) return false;
  }
  return true;
}
static_assert(sameOrder(), "kBuiltins and kBuiltinNames list the functions in different orders");

// --- comparisons -------------------------------------------------------------------------

enum class BasicKind { Invalid, Bool, Int, Uint, String };

BasicKind basicKind(const Val& v) {
  switch (v.kind) {
    case Val::Kind::Bool:
      return BasicKind::Bool;
    case Val::Kind::Int:
      return BasicKind::Int;
    case Val::Kind::Uint:
      return BasicKind::Uint;
    case Val::Kind::String:
      return BasicKind::String;
    default:
      return BasicKind::Invalid;
  }
}

constexpr const char* kBadComparisonType = "invalid type for comparison";
constexpr const char* kBadComparison = "incompatible types for comparison";

bool equal(const Val& a, const std::vector<Val>& others, size_t from, bool& truth, std::string& error) {
  truth = false;
  if (others.size() <= from) {
    error = "missing argument for comparison";
    return false;
  }
  BasicKind k1 = basicKind(a);
  for (size_t i = from; i < others.size(); ++i) {
    const Val& b = others[i];
    BasicKind k2 = basicKind(b);
    bool same = false;
    if (k1 != k2) {
      // Integers compare by value whatever their signedness.
      if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
        same = a.i >= 0 && static_cast<uint64_t>(a.i) == b.u;
      } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
        same = b.i >= 0 && a.u == static_cast<uint64_t>(b.i);
      } else if (!a.isNil() && !b.isNil()) {
        error = kBadComparison;
        return false;
      }
    } else {
      switch (k1) {
        case BasicKind::Bool:
          same = a.boolean == b.boolean;
          break;
        case BasicKind::Int:
          same = a.i == b.i;
          break;
        case BasicKind::Uint:
          same = a.u == b.u;
          break;
        case BasicKind::String:
          same = a.s == b.s;
          break;
        case BasicKind::Invalid:
          if (a.kind == Val::Kind::Map && b.kind == Val::Kind::Map) {
            // The message prints the value with %s, then its type.
            std::string printed;
            std::string ignored;
            sprintf(printed, "%s", std::span<const Val>(&b, 1), ignored);
            error = "non-comparable type " + printed + ": " + typeName(b);
            return false;
          }
          same = a.isNil() && b.isNil();
          break;
      }
    }
    if (same) {
      truth = true;
      return true;
    }
  }
  return true;
}

bool less(const Val& a, const Val& b, bool& truth, std::string& error) {
  truth = false;
  BasicKind k1 = basicKind(a);
  BasicKind k2 = basicKind(b);
  if (k1 == BasicKind::Invalid || k2 == BasicKind::Invalid) {
    error = kBadComparisonType;
    return false;
  }
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
      truth = a.i < 0 || static_cast<uint64_t>(a.i) < b.u;
    } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
      truth = b.i >= 0 && a.u < static_cast<uint64_t>(b.i);
    } else {
      error = kBadComparison;
      return false;
    }
    return true;
  }
  switch (k1) {
    case BasicKind::Int:
      truth = a.i < b.i;
      return true;
    case BasicKind::Uint:
      truth = a.u < b.u;
      return true;
    case BasicKind::String:
      truth = a.s < b.s;
      return true;
    default:
      error = kBadComparisonType;
      return false;
  }
}

// --- indexing ----------------------------------------------------------------------------

// An index or slice bound: an integer from 0 to the length, the length included.
bool indexArg(const Val& index, size_t length, int64_t& x, std::string& error) {
  switch (index.kind) {
    case Val::Kind::Int:
      x = index.i;
      break;
    case Val::Kind::Uint:
      x = static_cast<int64_t>(index.u);
      break;
    case Val::Kind::Nil:
      error = "cannot index slice/array with nil";
      return false;
    default:
      error = std::string("cannot index slice/array with type ") + typeName(index);
      return false;
  }
  if (x < 0 || static_cast<uint64_t>(x) > length) {
    error = "index out of range: " + std::to_string(x);
    return false;
  }
  return true;
}

bool indexValue(const std::vector<Val>& args, Val& result, std::string& error) {
  Val item = args[0];
  if (item.isNil()) {
    error = "index of untyped nil";
    return false;
  }
  for (size_t k = 1; k < args.size(); ++k) {
    const Val& index = args[k];
    switch (item.kind) {
      case Val::Kind::Nil:
        error = "index of nil pointer";
        return false;
      case Val::Kind::String: {
        int64_t x;
        if (!indexArg(index, item.s.size(), x, error)) return false;
        // The bounds check lets the length itself through; reading there then fails.
        if (static_cast<size_t>(x) == item.s.size()) {
          error = "reflect: string index out of range";
          return false;
        }
        item = Val::makeUint(static_cast<unsigned char>(item.s[static_cast<size_t>(x)]), true);
        break;
      }
      case Val::Kind::Map: {
        if (index.isNil()) {
          error = "value is nil; should be of type string";
          return false;
        }
        if (index.kind != Val::Kind::String) {
          error = std::string("value has type ") + typeName(index) + "; should be string";
          return false;
        }
        auto found = findEntry(*item.map, index.s);
        item = found == item.map->end() ? Val{} : Val::fromEntry(found->second);
        break;
      }
      default:
        error = std::string("can't index item of type ") + typeName(item);
        return false;
    }
  }
  result = std::move(item);
  return true;
}

bool sliceValue(const std::vector<Val>& args, Val& result, std::string& error) {
  const Val& item = args[0];
  if (item.isNil()) {
    error = "slice of untyped nil";
    return false;
  }
  size_t count = args.size() - 1;
  if (count > 3) {
    error = "too many slice indexes: " + std::to_string(count);
    return false;
  }
  if (item.kind != Val::Kind::String) {
    error = std::string("can't slice item of type ") + typeName(item);
    return false;
  }
  if (count == 3) {
    error = "cannot 3-index slice a string";
    return false;
  }
  int64_t idx[2] = {0, static_cast<int64_t>(item.s.size())};
  for (size_t k = 0; k < count; ++k) {
    if (!indexArg(args[k + 1], item.s.size(), idx[k], error)) return false;
  }
  if (idx[0] > idx[1]) {
    error = "invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]);
    return false;
  }
  result =
      Val::makeString(std::string(item.s.substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
  return true;
}

// The operand text of html, js and urlquery: a lone text as it is, otherwise print's joining.
std::string escaperInput(const std::vector<Val>& args) {
  if (args.size() == 1 && args[0].kind == Val::Kind::String) return std::string(args[0].s);
  std::vector<Val> printable = args;
  for (auto& v : printable) {
    if (v.isNil()) v = Val::makeString("<no value>");
  }
  return sprint(printable);
}

bool callBuiltin(Builtin id, std::vector<Val>& args, Val& result, std::string& error) {
  bool truth = false;
  switch (id) {
    case Builtin::Call:
      // No value in the map is a function, so every call fails, once its arguments have run.
      error = args[0].isNil() ? std::string("call of nil") : std::string("non-function of type ") + typeName(args[0]);
      return false;
    case Builtin::And:
    case Builtin::Or:
      return true;  // evaluated lazily by the caller
    case Builtin::Not:
      result = Val::makeBool(!isTrue(args[0]));
      return true;
    case Builtin::Len:
      switch (args[0].kind) {
        case Val::Kind::String:
          result = Val::makeInt(static_cast<int64_t>(args[0].s.size()));
          return true;
        case Val::Kind::Map:
          result = Val::makeInt(static_cast<int64_t>(args[0].map->size()));
          return true;
        case Val::Kind::Nil:
          // Go's reflection fails before it gets to say anything about lengths.
          error = "reflect: call of reflect.Value.Type on zero Value";
          return false;
        default:
          error = std::string("len of type ") + typeName(args[0]);
          return false;
      }
    case Builtin::Index:
      return indexValue(args, result, error);
    case Builtin::Slice:
      return sliceValue(args, result, error);
    case Builtin::Print:
      result = Val::makeString(sprint(args));
      return true;
    case Builtin::Println:
      result = Val::makeString(sprintln(args));
      return true;
    case Builtin::Printf: {
      std::string text;
      if (!sprintf(text, args[0].s, std::span<const Val>(args).subspan(1), error)) return false;
      result = Val::makeString(std::move(text));
      return true;
    }
    case Builtin::Html:
      result = Val::makeString(htmlEscape(escaperInput(args)));
      return true;
    case Builtin::Js:
      result = Val::makeString(jsEscape(escaperInput(args)));
      return true;
    case Builtin::UrlQuery:
      result = Val::makeString(queryEscape(escaperInput(args)));
      return true;
    case Builtin::Eq:
      if (!equal(args[0], args, 1, truth, error)) return false;
      result = Val::makeBool(truth);
      return true;
    case Builtin::Ne:
      if (!equal(args[0], args, 1, truth, error)) return false;
      result = Val::makeBool(!truth);
      return true;
    case Builtin::Lt:
    case Builtin::Ge:
      if (!less(args[0], args[1], truth, error)) return false;
      result = Val::makeBool(id == Builtin::Lt ? truth : !truth);
      return true;
    case Builtin::Le:
    case Builtin::Gt: {
      if (!less(args[0], args[1], truth, error)) return false;
      bool same = false;
      if (!truth && !equal(args[0], args, 1, same, error)) return false;
      bool lessOrEqual = truth || same;
      result = Val::makeBool(id == Builtin::Le ? lessOrEqual : !lessOrEqual);
      return true;
    }
  }
  return false;
}

// --- the executor ------------------------------------------------------------------------

struct Variable {
  std::string_view name;
  Val value;
};

// Memory an executor borrows and its thread keeps for the next rendering.
struct Scratch {
  std::vector<Variable> vars;
  std::deque<std::vector<Val>> argPool;

  void trim() {
    vars.clear();
    if (vars.capacity() > 1024) std::vector<Variable>().swap(vars);
    if (argPool.size() > 16) argPool.resize(16);
    for (auto& args : argPool) {
      if (args.capacity() > 64) std::vector<Val>().swap(args);
    }
  }
};

class Executor {
 public:
  Executor(const Tree& t, const Variables& data, std::string& output, Scratch& scratch)
      : tree(t), variables(data), out(output), vars(scratch.vars), argPool(scratch.argPool) {
    vars.clear();
  }

  bool run(std::string& error) {
    int32_t root = tree.find(kTemplateName);
    if (root < 0) {
      error = "template: " + std::string(kTemplateName) + ": \"" + std::string(kTemplateName) +
              "\" is an incomplete or empty template";
      return false;
    }
    Val data = Val::makeMap(&variables);
    vars.push_back(Variable{"$", data});
    walk(data, root);
    if (failed) error = std::move(message);
    return !failed;
  }

 private:
  const Tree& tree;
  const Variables& variables;
  std::string& out;
  std::vector<Variable>& vars;
  std::deque<std::vector<Val>>& argPool;
  size_t callDepth = 0;
  size_t frameBase = 0;
  std::string_view templateName = kTemplateName;
  int32_t current = -1;
  int64_t steps = 0;
  int depth = 0;
  int templateDepth = 0;
  bool failed = false;
  std::string message;

  const Node& node(int32_t index) const { return tree.nodes[static_cast<size_t>(index)]; }
  void at(int32_t index) { current = index; }

  [[gnu::noinline, gnu::cold]] void errorf(const std::string& text) {
    if (failed) return;
    failed = true;
    std::string name(templateName);
    if (current < 0) {
      message = "template: " + name + ": " + text;
      return;
    }
    auto pos = static_cast<size_t>(std::max(node(current).pos, 0));
    std::string_view before = tree.source.substr(0, std::min(pos, tree.source.size()));
    size_t lastNewline = before.rfind('\n');
    size_t column = lastNewline == std::string_view::npos ? before.size() : before.size() - lastNewline - 1;
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    // The node in full, however long: the text that the template's author wrote.
    std::string context = nodeString(tree, current);
    message = "template: " + std::string(kTemplateName) + ":" + std::to_string(line) + ":" + std::to_string(column) +
              ": executing " + quote(name) + " at <" + context + ">: " + text;
  }

  bool step() {
    if (++steps > kMaxSteps) errorf("execution exceeded " + std::to_string(kMaxSteps) + " steps");
    return !failed;
  }

  // Templates calling templates is the one recursion that the parser's nesting limit does not
  // bound: calls nest at most kMaxTemplateDepth deep. Each call may sit inside blocks of its
  // caller, so blocks and calls together nest at most kMaxNestingDepth deep, which keeps the
  // stack small however the recursion is dressed up.
  enum class Level { Template, Block };
  bool enter(Level level) {
    if (level == Level::Template && templateDepth == kMaxTemplateDepth) {
      errorf("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
      return false;
    }
    if (depth == kMaxNestingDepth) {
      errorf("exceeded maximum nesting depth of templates and blocks (" + std::to_string(kMaxNestingDepth) + ")");
      return false;
    }
    ++depth;
    if (level == Level::Template) ++templateDepth;
    return true;
  }
  void leave(Level level) {
    --depth;
    if (level == Level::Template) --templateDepth;
  }

  void checkOutput() {
    if (out.size() > kMaxOutput) errorf("output exceeds " + std::to_string(kMaxOutput) + " bytes");
  }

  // --- variables ---

  Val varValue(std::string_view name) {
    for (size_t k = vars.size(); k > frameBase; --k) {
      if (vars[k - 1].name == name) return vars[k - 1].value;
    }
    errorf("undefined variable: " + std::string(name));
    return {};
  }

  void setVar(std::string_view name, const Val& value) {
    for (size_t k = vars.size(); k > frameBase; --k) {
      if (vars[k - 1].name == name) {
        vars[k - 1].value = value;
        return;
      }
    }
    errorf("undefined variable: " + std::string(name));
  }

  void setTopVar(size_t n, const Val& value) {
    if (vars.size() >= frameBase + n) vars[vars.size() - n].value = value;
  }

  // --- statements ---

  Flow walk(const Val& dot, int32_t index) {
    if (failed || !step()) return Flow::Stop;
    at(index);
    const Node& n = node(index);
    switch (n.type) {
      case NodeType::Action:
        return walkAction(dot, n);
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, n);
      case NodeType::List: {
        Flow flow = Flow::Normal;
        for (int32_t child = n.first; child >= 0 && flow == Flow::Normal; child = node(child).next) {
          flow = walk(dot, child);
        }
        return flow;
      }
      case NodeType::Range:
        return walkRange(dot, index);
      case NodeType::Template:
        return walkTemplate(dot, index);
      case NodeType::Text:
        out.append(n.src);
        checkOutput();
        return failed ? Flow::Stop : Flow::Normal;
      default:
        errorf("unknown node: " + nodeString(tree, index));
        return Flow::Stop;
    }
  }

  // Kept out of walk(), like the other statements, so that walk's own frame, which every level
  // of nesting repeats, stays small.
  [[gnu::noinline]] Flow walkAction(const Val& dot, const Node& n) {
    Val value = evalPipeline(dot, n.a);
    if (failed) return Flow::Stop;
    if (node(n.a).declCount == 0) printValue(value);
    return failed ? Flow::Stop : Flow::Normal;
  }

  void printValue(const Val& value) {
    if (value.isNil()) {
      out += "<no value>";
    } else {
      appendValue(out, value);
    }
    checkOutput();
  }

  [[gnu::noinline]] Flow walkIfOrWith(const Val& dot, const Node& n) {
    if (!enter(Level::Block)) return Flow::Stop;
    size_t mark = vars.size();
    Val value = evalPipeline(dot, n.a);
    Flow flow = Flow::Stop;
    if (!failed) {
      if (isTrue(value)) {
        flow = walk(n.type == NodeType::With ? value : dot, n.b);
      } else if (n.c >= 0) {
        flow = walk(dot, n.c);
      } else {
        flow = Flow::Normal;
      }
    }
    vars.resize(mark);
    leave(Level::Block);
    return failed ? Flow::Stop : flow;
  }

  [[gnu::noinline]] Flow walkRange(const Val& dot, int32_t index) {
    const Node& n = node(index);
    if (!enter(Level::Block)) return Flow::Stop;
    size_t outerMark = vars.size();
    // Errors about the value name the pipeline's last node, not the whole range.
    Val value = evalPipeline(dot, n.a);
    if (failed) return Flow::Stop;
    size_t mark = vars.size();
    const Node& pipe = node(n.a);
    std::string_view firstName = pipe.a >= 0 ? node(pipe.a).src : std::string_view{};
    std::string_view secondName = pipe.declCount > 1 ? node(node(pipe.a).next).src : std::string_view{};

    auto iteration = [&](const Val& key, const Val& element) -> Flow {
      if (!step()) return Flow::Stop;
      if (pipe.declCount > 0) {
        if (pipe.flag) {
          setVar(firstName, pipe.declCount > 1 ? key : element);
        } else {
          setTopVar(1, element);
        }
      }
      if (pipe.declCount > 1) {
        if (pipe.flag) {
          setVar(secondName, element);
        } else {
          setTopVar(2, key);
        }
      }
      if (failed) return Flow::Stop;
      Flow flow = walk(element, n.b);
      vars.resize(mark);
      return flow;
    };

    bool ran = false;
    Flow flow = Flow::Normal;
    switch (value.kind) {
      case Val::Kind::Map:
        for (const auto& [name, entry] : *value.map) {
          ran = true;
          flow = iteration(Val::makeView(name), Val::boxedEntry(entry));
          if (flow == Flow::Stop || flow == Flow::Break) break;
        }
        break;
      case Val::Kind::Int:
      case Val::Kind::Uint: {
        if (pipe.declCount > 1) {
          errorf("can't use " + sprint(std::span<const Val>(&value, 1)) + " to iterate over more than one variable");
          break;
        }
        bool isSigned = value.kind == Val::Kind::Int;
        uint64_t count = isSigned ? (value.i > 0 ? static_cast<uint64_t>(value.i) : 0) : value.u;
        for (uint64_t k = 0; k < count; ++k) {
          ran = true;
          Val element = isSigned ? Val::makeInt(static_cast<int64_t>(k)) : Val::makeUint(k, value.isByte);
          flow = iteration(element, element);
          if (flow == Flow::Stop || flow == Flow::Break) break;
        }
        break;
      }
      case Val::Kind::Nil:
        break;  // nothing to iterate over is no error
      default:
        errorf("range can't iterate over " + sprint(std::span<const Val>(&value, 1)));
        break;
    }
    Flow result = Flow::Normal;
    if (!failed && !ran && n.c >= 0) result = walk(dot, n.c);
    vars.resize(outerMark);
    leave(Level::Block);
    return failed ? Flow::Stop : result;
  }

  [[gnu::noinline]] Flow walkTemplate(const Val& dot, int32_t index) {
    const Node& n = node(index);
    at(index);
    const std::string& name = tree.str(n);
    int32_t root = tree.find(name);
    if (root < 0) {
      errorf("template " + quote(name) + " not defined");
      return Flow::Stop;
    }
    if (!enter(Level::Template)) return Flow::Stop;
    Val newDot = n.a >= 0 ? evalPipeline(dot, n.a) : Val{};
    if (failed) return Flow::Stop;
    // A called template sees only its own $; the caller's variables stay on the stack below.
    size_t savedBase = frameBase;
    std::string_view savedName = templateName;
    frameBase = vars.size();
    vars.push_back(Variable{"$", newDot});
    templateName = name;
    Flow flow = walk(newDot, root);
    vars.resize(frameBase);
    frameBase = savedBase;
    templateName = savedName;
    leave(Level::Template);
    return flow == Flow::Stop ? Flow::Stop : Flow::Normal;
  }

  // --- expressions ---

  Val evalPipeline(const Val& dot, int32_t index) {
    at(index);
    const Node& pipe = node(index);
    Val value;
    bool haveFinal = false;
    for (int32_t cmd = pipe.first; cmd >= 0; cmd = node(cmd).next) {
      Val result = evalCommand(dot, cmd, haveFinal ? &value : nullptr);
      if (failed) return {};
      value = std::move(result);
      value.boxed = false;
      haveFinal = true;
    }
    for (int32_t decl = pipe.a; decl >= 0; decl = node(decl).next) {
      if (pipe.flag) {
        setVar(node(decl).src, value);
      } else {
        vars.push_back(Variable{node(decl).src, value});
      }
    }
    return value;
  }

  void notAFunction(int32_t first, int32_t argCount, const Val* final) {
    if (argCount > 1 || final != nullptr) errorf("can't give argument to non-function " + nodeString(tree, first));
  }

  Val evalCommand(const Val& dot, int32_t cmdIndex, const Val* final) {
    const Node& cmd = node(cmdIndex);
    int32_t first = cmd.first;
    const Node& word = node(first);
    switch (word.type) {
      case NodeType::Field:
        return evalFieldNode(dot, first, cmd.count, final);
      case NodeType::Chain:
        return evalChainNode(dot, first, cmd.count, final);
      case NodeType::Identifier:
        return evalFunction(dot, first, cmdIndex, true, final);
      case NodeType::Pipe:
        notAFunction(first, cmd.count, final);
        if (failed) return {};
        return evalPipeline(dot, first);
      case NodeType::Variable:
        return evalVariableNode(dot, first, cmd.count, final);
      default:
        break;
    }
    at(first);
    notAFunction(first, cmd.count, final);
    if (failed) return {};
    switch (word.type) {
      case NodeType::Bool:
        return Val::makeBool(word.flag);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        errorf("nil is not a command");
        return {};
      case NodeType::Number:
        return idealConstant(first);
      case NodeType::String:
        return Val::makeView(tree.str(word));
      default:
        errorf("can't evaluate command " + quote(nodeString(tree, first)));
        return {};
    }
  }

  Val idealConstant(int32_t index) {
    at(index);
    const Node& n = node(index);
    if (n.flag) return Val::makeInt(n.i);
    errorf(std::string(n.src) + " overflows int");
    return {};
  }

  Val evalArg(const Val& dot, int32_t index) {
    at(index);
    const Node& n = node(index);
    switch (n.type) {
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        return {};
      case NodeType::Field:
        return evalFieldNode(dot, index, 1, nullptr);
      case NodeType::Variable:
        return evalVariableNode(dot, index, 1, nullptr);
      case NodeType::Pipe:
        return evalPipeline(dot, index);
      case NodeType::Identifier:
        return evalFunction(dot, index, index, false, nullptr);
      case NodeType::Chain:
        return evalChainNode(dot, index, 1, nullptr);
      case NodeType::Bool:
        return Val::makeBool(n.flag);
      case NodeType::Number:
        return idealConstant(index);
      case NodeType::String:
        return Val::makeView(tree.str(n));
      default:
        errorf("can't handle " + nodeString(tree, index) + " for arg");
        return {};
    }
  }

  Val evalFieldNode(const Val& dot, int32_t index, int32_t argCount, const Val* final) {
    at(index);
    return evalFieldChain(dot, index, node(index).src, argCount, final);
  }

  Val evalChainNode(const Val& dot, int32_t index, int32_t argCount, const Val* final) {
    at(index);
    const Node& chain = node(index);
    if (node(chain.a).type == NodeType::Nil) {
      errorf("indirection through explicit nil in " + nodeString(tree, index));
      return {};
    }
    // Errors in the fields name the operand's node, as its evaluation left it.
    Val receiver = evalArg(dot, chain.a);
    if (failed) return {};
    return evalFieldChain(receiver, index, chain.src, argCount, final);
  }

  Val evalVariableNode(const Val& dot, int32_t index, int32_t argCount, const Val* final) {
    (void)dot;
    at(index);
    std::string_view src = node(index).src;
    size_t fieldsStart = src.find('.');
    std::string_view name = src.substr(0, fieldsStart);
    Val value = varValue(name);
    if (failed) return {};
    if (fieldsStart == std::string_view::npos) {
      notAFunction(index, argCount, final);
      return value;
    }
    return evalFieldChain(value, index, src.substr(fieldsStart), argCount, final);
  }

  // `fields` is ".A.B": every field but the last is taken without arguments.
  Val evalFieldChain(const Val& start, int32_t index, std::string_view fields, int32_t argCount, const Val* final) {
    (void)index;
    // The receiver is copied only once a field has produced a new one.
    const Val* receiver = &start;
    Val value;
    while (!fields.empty() && !failed) {
      fields.remove_prefix(1);  // the '.'
      size_t end = fields.find('.');
      std::string_view name = fields.substr(0, end);
      fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end);
      bool last = fields.empty();
      value = evalField(name, last ? argCount : 1, last ? final : nullptr, *receiver);
      receiver = &value;
    }
    if (failed) return {};
    return receiver == &start ? start : value;
  }

  Val evalField(std::string_view name, int32_t argCount, const Val* final, const Val& receiver) {
    if (receiver.isNil()) return {};
    bool hasArgs = argCount > 1 || final != nullptr;
    if (receiver.kind == Val::Kind::Map) {
      if (hasArgs) {
        errorf(std::string(name) + " is not a method but has arguments");
        return {};
      }
      auto found = findEntry(*receiver.map, name);
      if (found == receiver.map->end()) return {};
      return Val::boxedEntry(found->second);
    }
    errorf("can't evaluate field " + std::string(name) + " in type " +
           (receiver.boxed ? "interface {}" : typeName(receiver)));
    return {};
  }

  Val evalFunction(const Val& dot, int32_t identIndex, int32_t cmdIndex, bool withArgs, const Val* final) {
    at(identIndex);
    const Node& ident = node(identIndex);
    const BuiltinInfo& info = kBuiltins[static_cast<size_t>(ident.i)];
    // The arguments follow the function's name in its command.
    int32_t firstArg = withArgs ? ident.next : -1;
    size_t argCount = 0;
    for (int32_t arg = firstArg; arg >= 0; arg = node(arg).next) ++argCount;
    size_t numIn = argCount + (final != nullptr ? 1 : 0);
    auto fixed = static_cast<size_t>(info.fixed);
    if (info.variadic ? numIn < fixed : numIn != fixed) {
      errorf("wrong number of args for " + std::string(info.name) + ": want " + (info.variadic ? "at least " : "") +
             std::to_string(fixed) + " got " + std::to_string(info.variadic ? argCount : numIn));
      return {};
    }
    return callFunction(dot, info, firstArg, cmdIndex, final);
  }

  Val callFunction(const Val& dot, const BuiltinInfo& info, int32_t firstArg, int32_t cmdIndex, const Val* final) {
    if (info.id == Builtin::And || info.id == Builtin::Or) {
      // Short-circuit: the first argument that decides is the result.
      Val value;
      for (int32_t arg = firstArg; arg >= 0; arg = node(arg).next) {
        value = evalArg(dot, arg);
        if (failed) return {};
        if (isTrue(value) == (info.id == Builtin::Or)) return value;
      }
      if (final != nullptr) value = *final;
      return value;
    }
    // Argument lists are lent from a pool, one per level of nested calls, so that a call costs
    // no allocation once the pool has grown.
    // (A deque: lists lent to outer calls stay where they are while inner calls add more.)
    if (argPool.size() <= callDepth) argPool.emplace_back();
    std::vector<Val>& args = argPool[callDepth];
    args.clear();
    ++callDepth;
    struct Release {
      size_t& depth;
      std::vector<Val>& args;
      ~Release() {
        args.clear();
        --depth;
      }
    } release{callDepth, args};
    for (int32_t arg = firstArg; arg >= 0; arg = node(arg).next) {
      args.push_back(evalArg(dot, arg));
      if (failed) return {};
    }
    if (final != nullptr) args.push_back(*final);
    if (info.id == Builtin::Printf && args[0].kind != Val::Kind::String) {
      at(firstArg < 0 ? cmdIndex : firstArg);
      errorf(args[0].isNil() ? std::string("invalid value; expected string")
                             : std::string("wrong type for value; expected string; got ") + typeName(args[0]));
      return {};
    }
    Val result;
    std::string error;
    if (!callBuiltin(info.id, args, result, error)) {
      at(cmdIndex);
      errorf("error calling " + std::string(info.name) + ": " + error);
      return {};
    }
    if (result.kind == Val::Kind::String && result.s.size() > kMaxOutput) {
      at(cmdIndex);
      errorf("error calling " + std::string(info.name) + ": result exceeds " + std::to_string(kMaxOutput) + " bytes");
      return {};
    }
    return result;
  }
};

}  // namespace

bool execute(const Tree& tree, const Variables& variables, std::string& out, std::string& error) {
  // The variable stack and the argument lists keep their memory between renderings on the
  // same thread.
  Scratch& scratch = platform::threadCache<Scratch>();
  bool done = Executor(tree, variables, out, scratch).run(error);
  scratch.trim();
  return done;
}

}  // namespace ovantra::tmpl::detail
