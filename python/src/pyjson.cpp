// Python objects to JSON values and back.

#include "pyjson.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "errors.hpp"
#include "platform/native_stack.hpp"
#include "platform/storage.hpp"

namespace zuv::py {
namespace {

ToJsonError invalid(std::string description) {
    return {ToJsonError::Kind::Invalid, std::move(description)};
}

// Raised where an interrupt came up while a description was made.
ToJsonError invalid_unless_interrupted(std::string description) {
    if (PyErr_Occurred()) return {ToJsonError::Kind::Raised, {}};
    return invalid(std::move(description));
}

ToJsonError unsupported(PyObject* object) {
    return invalid_unless_interrupted("unsupported type '" + qualified_type_name(object) + "'");
}

// The pending Python error, as a description or to be propagated: besides
// interrupts, a shortage of memory or recursion is no fault of the value.
ToJsonError from_pending() {
    PyObject* pending = PyErr_Occurred();
    if (pending != nullptr && must_propagate(pending, Shortage::Propagates)) {
        return {ToJsonError::Kind::Raised, {}};
    }
    std::optional<std::string> display = take_error_display();
    if (!display) return {ToJsonError::Kind::Raised, {}};
    return invalid(std::move(*display));
}

// What a conversion builds: the JSON model (results, rules, modules and
// the classes' arguments) or the core's values straight away (`vars`, which
// would otherwise be built twice). `Members` gathers a mapping's members
// while it converts: `add` gives the node a member converts into, `finish`
// makes them its object.
struct JsonOut {
    // Options and the classes' arguments are small or made afresh: none of
    // their objects is worth remembering.
    static constexpr bool SHARES = false;
    using Node = json::Value;
    using Array = json::Array;
    using Object = json::Object;
    using Members = json::Object;
    static Node null() { return json::Value::null(); }
    static Node boolean(bool b) { return json::Value::boolean(b); }
    static Node integer(long long n) { return json::Value::integer(n); }
    static Node unsigned_integer(unsigned long long n) { return json::Value::unsigned_integer(n); }
    static Node floating(double x) { return json::Value::floating(x); }
    static Node string(std::string_view text) { return json::Value::string(text); }
    static Node array(Array items) { return json::Value::array(std::move(items)); }
    static Node object(Object members) { return json::Value::object(std::move(members)); }
    static void reserve(Members&, std::size_t) {}
    static Object finish(Members members) { return members; }
    // One search, and the key is built once, in its node. A key met twice
    // (keys that differ as objects but not as text) keeps the last value.
    static Node& add(Members& members, std::string_view key) {
        auto at = members.lower_bound(key);
        if (at != members.end() && at->first == key) {
            at->second = json::Value();
            return at->second;
        }
        return members
            .emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple())
            ->second;
    }
};

// Numbers become doubles as the JSON-to-value conversion makes them. An
// object that `vars` holds in several places becomes one shared value.
struct ValueOut {
    static constexpr bool SHARES = true;
    using Node = Value;
    using Array = ValueArray;
    using Object = ValueObject;
    using Members = std::vector<ObjectEntry>;
    static Node null() { return Value::null(); }
    static Node boolean(bool b) { return Value::boolean(b); }
    static Node integer(long long n) { return Value::number(static_cast<double>(n)); }
    static Node unsigned_integer(unsigned long long n) {
        return Value::number(static_cast<double>(n));
    }
    static Node floating(double x) { return Value::number(x); }
    // Built in place in its block, without a temporary text; the empty text
    // needs no payload.
    Node string(std::string_view text) {
        if (text.empty()) return Value::string(std::shared_ptr<const std::string>());
        return Value::string(texts.make(text));
    }
    static Node array(Array items) { return Value::array(std::move(items)); }
    static Node object(Object members) { return Value::object(std::move(members)); }
    // Gathered in the mapping's order and sorted once; of a key met twice
    // the last value stays, as for the JSON model.
    static void reserve(Members& members, std::size_t count) { members.reserve(count); }
    static Object finish(Members members) { return ValueObject(std::move(members)); }
    static Node& add(Members& members, std::string_view key) {
        return members
            .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple())
            .second;
    }

    // A `vars` of many short texts costs an allocation per block of texts.
    SharedBlocks<std::string, 16, 1024> texts;
};

// The abstract container classes, imported only when an object is not one
// of the built-in types: a plain dict of plain values never needs them.
class Abcs {
public:
    // Whether `is_mapping` answers for the object without asking the
    // abstract classes (and so without their hooks).
    static bool answers_alone(PyObject* object) {
        return PyDict_Check(object) || is_builtin_non_mapping(object);
    }

    // 1 or 0, or -1 with an error pending.
    int is_mapping(PyObject* object) {
        if (PyDict_Check(object)) return 1;
        if (is_builtin_non_mapping(object)) return 0;
        if (!load()) return -1;
        return PyObject_IsInstance(object, mapping_.get());
    }

    int is_array_like(PyObject* object) {
        if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) return 1;
        if (!load()) return -1;
        int sequence = PyObject_IsInstance(object, sequence_.get());
        if (sequence != 0) return sequence;
        return PyObject_IsInstance(object, set_.get());
    }

private:
    // Exact built-in types that no registration can make a mapping in
    // practice; subclasses still take the isinstance road.
    static bool is_builtin_non_mapping(PyObject* object) {
        return PyList_CheckExact(object) || PyTuple_CheckExact(object) ||
               PyUnicode_CheckExact(object) || PyLong_CheckExact(object) ||
               PyFloat_CheckExact(object) || PyBool_Check(object) || object == Py_None ||
               PyAnySet_CheckExact(object);
    }

    bool load() {
        if (mapping_) return true;
        PyRef abc(PyImport_ImportModule("collections.abc"));
        if (!abc) return false;
        PyRef mapping(PyObject_GetAttrString(abc.get(), "Mapping"));
        sequence_ = PyRef(PyObject_GetAttrString(abc.get(), "Sequence"));
        set_ = PyRef(PyObject_GetAttrString(abc.get(), "Set"));
        if (!mapping || !sequence_ || !set_) return false;
        mapping_ = std::move(mapping);
        return true;
    }

    PyRef mapping_;
    PyRef sequence_;
    PyRef set_;
};

// Whether converting an object may run the caller's code, which could change
// any container converted before it. Beyond reading plain values, the
// conversion calls, of a mapping that is not a plain dict, its `items()` and
// the iterator of what that gives; of another container, its iterator; and
// of an object that is neither a dict nor an exact built-in type,
// `isinstance` against the abstract container classes. That reads the
// object's `__class__` and, when the classes' caches do not know its type
// yet, their subclasses' hooks and registrations. So an object runs none of
// the caller's code where its type is one of the standard containers below,
// or derives from one and neither it nor any other class it derives from
// defines what the conversion calls of its kind (`items` of a dict, else
// `items`, `__iter__` and `__class__`) or takes over attribute lookup, and
// where its type needs no `isinstance` or had it answered since the caller's
// code last ran.
class CallerCode {
public:
    // 1 when converting `object` may run the caller's code, 0 when it runs
    // none, -1 with an error pending. Counts the runs in `runs`.
    int may_run(PyObject* object, std::size_t& runs) {
        if (PyAnySet_CheckExact(object)) return 0;
        Note* note = note_of(Py_TYPE(object));
        if (note == nullptr) return -1;
        const bool asks = !Abcs::answers_alone(object);
        const bool may = !note->plain || (asks && note->asked_at != runs);
        if (may) ++runs;
        // The classes' caches now know the type, until the caller's code
        // runs again.
        if (asks) note->asked_at = runs;
        return may ? 1 : 0;
    }

    // Whether `method`, an attribute of `object`, is a method of a built-in
    // type bound to it (rather than, say, one an instance holds of its own).
    static bool is_builtin_method_of(PyObject* method, PyObject* object) {
        return PyCFunction_Check(method) && PyCFunction_GetSelf(method) == object;
    }

private:
    struct Note {
        PyRef type;  // held, so that its address names it until the end
        bool plain = false;
        std::size_t asked_at = SIZE_MAX;
    };

    // Objects of one type tend to come in runs: the last note is kept at
    // hand (a map's nodes stay where they are).
    Note* note_of(PyTypeObject* type) {
        if (type == last_type_) return last_note_;
        auto found = notes_.find(type);
        if (found == notes_.end()) {
            if (!collections_loaded_ && !load_collections()) return nullptr;
            const int plain = is_plain(type);
            if (plain < 0) return nullptr;
            Note note{PyRef::borrow(reinterpret_cast<PyObject*>(type)), plain == 1};
            found = notes_.emplace(type, std::move(note)).first;
        }
        last_type_ = type;
        last_note_ = &found->second;
        return last_note_;
    }

    bool is_standard(PyObject* type) {
        if (type == reinterpret_cast<PyObject*>(&PyDict_Type) ||
            type == reinterpret_cast<PyObject*>(&PyList_Type) ||
            type == reinterpret_cast<PyObject*>(&PyTuple_Type) ||
            type == reinterpret_cast<PyObject*>(&PySet_Type) ||
            type == reinterpret_cast<PyObject*>(&PyFrozenSet_Type) ||
            type == reinterpret_cast<PyObject*>(&PyRange_Type)) {
            return true;
        }
        return (deque_ && type == deque_.get()) || (defaultdict_ && type == defaultdict_.get()) ||
               (ordered_dict_ && type == ordered_dict_.get());
    }

    // The collections' types where their module is loaded (else no object of
    // theirs can exist), without the import machinery; false with an error
    // pending.
    bool load_collections() {
        PyRef name(PyUnicode_FromString("_collections"));
        if (!name) return false;
        PyRef module(PyImport_GetModule(name.get()));
        if (module) {
            deque_ = PyRef(PyObject_GetAttrString(module.get(), "deque"));
            defaultdict_ = PyRef(PyObject_GetAttrString(module.get(), "defaultdict"));
            ordered_dict_ = PyRef(PyObject_GetAttrString(module.get(), "OrderedDict"));
            if (!deque_ || !defaultdict_ || !ordered_dict_) return false;
        } else if (PyErr_Occurred()) {
            return false;
        }
        collections_loaded_ = true;
        return true;
    }

    // 1 when the conversion calls nothing of the caller's on an object of
    // `type` (its `isinstance` aside), 0 when it may, -1 with an error
    // pending. Only classes whose own lookups are the plain ones are looked
    // into.
    int is_plain(PyTypeObject* type) {
        PyObject* object = reinterpret_cast<PyObject*>(type);
        if (is_standard(object)) return 1;
        if (Py_TYPE(object) != &PyType_Type ||
            PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr)) {
            return 0;
        }
        PyRef mro(PyObject_GetAttrString(object, "__mro__"));
        if (!mro) return -1;
        if (!PyTuple_Check(mro.get())) return 0;
        // A dict is taken by its `items()` alone.
        const bool dict_like = PyType_IsSubtype(type, &PyDict_Type) != 0;
        bool derives = false;
        for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); ++i) {
            PyObject* base = PyTuple_GetItem(mro.get(), i);
            if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
            if (is_standard(base)) {
                derives = true;
                continue;
            }
            if (!PyType_Check(base) || Py_TYPE(base) != &PyType_Type) return 0;
            const int defines = defines_any(base, dict_like);
            if (defines != 0) return defines < 0 ? -1 : 0;
        }
        return derives ? 1 : 0;
    }

    // Whether `base` defines one of the methods the conversion calls: 1 or
    // 0, or -1 with an error pending.
    int defines_any(PyObject* base, bool dict_like) {
        if (!names_ && !make_names()) return -1;
        PyRef members(PyObject_GetAttrString(base, "__dict__"));
        if (!members) return -1;
        const Py_ssize_t count = dict_like ? 1 : PyTuple_Size(names_.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            const int defines = PySequence_Contains(members.get(), PyTuple_GetItem(names_.get(), i));
            if (defines != 0) return defines;
        }
        return 0;
    }

    // `items` first: all that a dict-like object is asked for.
    bool make_names() {
        names_ = PyRef(Py_BuildValue("(sss)", "items", "__iter__", "__class__"));
        return static_cast<bool>(names_);
    }

    std::unordered_map<PyTypeObject*, Note> notes_;
    PyTypeObject* last_type_ = nullptr;
    Note* last_note_ = nullptr;
    PyRef names_;
    bool collections_loaded_ = false;
    PyRef deque_;
    PyRef defaultdict_;
    PyRef ordered_dict_;
};

// An object held by the structure being converted in one place only has
// this many references while it converts: its container's and the one the
// conversion holds. Only an object with more can be met again.
constexpr Py_ssize_t SOLE_REFERENCES = 2;
// Texts shorter than this are copied wherever they are met: remembering
// them would cost more than the copy.
constexpr std::size_t SHARED_TEXT_MIN = 256;
// Once a part is cut off, the walk goes on only to find a failure to report
// before the nesting error. Containers that hold what exists are taken at
// most once per depth, so they cost at most the depth limit times the
// distinct objects; but the caller's code may make fresh containers on every
// access, without end (a tree of new children is 2**64 paths long down to
// the limit). So the caller's code may come to run this many times more
// before the walk gives up and the conversion fails as the cut made it fail.
// No realistic `vars` holds that many of the caller's own containers beside
// a part nested too deeply, and the runs take a fraction of a second.
constexpr std::size_t MAX_CODE_RUNS_AFTER_CUT = std::size_t{1} << 14;

template <typename Out>
class Converter {
public:
    using Node = typename Out::Node;
    using Object = typename Out::Object;

    explicit Converter(std::size_t depth_limit) : depth_limit_(depth_limit) {
        held_.reserve(HELD_RESERVE);
    }

    // `object` at `depth` into `out`; false with `error()` saying why. A
    // value past the depth limit is not looked at, whatever it is: it is cut
    // off (see `cut`) and the conversion goes on.
    [[gnu::noinline]] bool convert(PyObject* object, std::size_t depth, Node& out) {
        if (depth > depth_limit_) return cut(CUT_TOO_DEEP);
        if (depth > value_reach_) value_reach_ = depth;
        // The exact built-in types by type identity first: the common values
        // never reach a type-flag lookup or an abstract protocol.
        const PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) return convert_str(object, out);
        if (type == &PyLong_Type) return convert_int(object, out);
        if (type == &PyFloat_Type) return convert_float(object, out);
        if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) {
            if (Out::SHARES && Py_REFCNT(object) > SOLE_REFERENCES) {
                return convert_shared(object, depth, out);
            }
            return walk(object, depth, out);
        }
        if (object == Py_None) {
            out = Out::null();
            return true;
        }
        if (PyBool_Check(object)) {
            out = Out::boolean(object == Py_True);
            return true;
        }
        return convert_other(object, depth, out);
    }

    // The members of a mapping at `depth`, under the same checks as any
    // container.
    bool convert_members(PyObject* object, std::size_t depth, Object& out) {
        if (depth > depth_limit_) return cut(CUT_TOO_DEEP);
        return walk_mapping(object, depth, out);
    }

    // Whether a conversion that returned true still failed, and why: a part
    // nested past the depth limit, else one the thread's stack could not
    // take, whatever the order in which they were met.
    bool cut_off() const { return cut_ != 0; }
    ToJsonError cut_failure() const {
        return {(cut_ & CUT_TOO_DEEP) != 0 ? ToJsonError::Kind::TooDeep
                                           : ToJsonError::Kind::StackExhausted,
                {}};
    }

    ToJsonError& error() { return error_; }

private:
    // What a shared object was converted to, how far below itself its
    // values and containers reach, and how often the caller's code had run
    // by then.
    struct Shared {
        PyRef object;  // held, so that its address names it until the end
        Node node;
        std::size_t value_height = 0;
        std::size_t container_height = 0;
        std::size_t code_runs = 0;
    };

    using SharedMap = std::unordered_map<PyObject*, Shared>;

    // A container taken once a part was cut off, and the least depth at
    // which it was.
    struct Looked {
        PyRef object;  // held, so that its address names it until the end
        std::size_t depth = 0;
    };

    using LookedMap = std::unordered_map<PyObject*, Looked>;

    SharedMap& shared_map() {
        if (!shared_) shared_ = std::make_unique<SharedMap>();
        return *shared_;
    }

    // Why parts were cut off (bits of `cut_`).
    static constexpr unsigned char CUT_TOO_DEEP = 1;
    static constexpr unsigned char CUT_STACK = 2;

    bool fail(ToJsonError::Kind kind, std::string description = {}) {
        error_ = ToJsonError{kind, std::move(description)};
        return false;
    }

    // A value past the depth limit, or a container the thread's stack
    // cannot take, ends the conversion in failure, but not yet: it is left
    // out (its node stays null) and the conversion goes on with the rest,
    // so that anything else within the limit that cannot convert is still
    // found and reported first, wherever it lies. Nothing past the limit is
    // looked at (the depth test comes first for every value, as in
    // `value_from_json`), so a cycle ends there too.
    [[gnu::cold, gnu::noinline]] bool cut(unsigned char why) {
        if (cut_ == 0) code_runs_at_cut_ = code_runs_;
        cut_ |= why;
        entry_bound_ = 0;
        return true;
    }

    bool fail_pending() {
        error_ = from_pending();
        return false;
    }

    // Subclasses of the scalar types, other mappings and sequences, and the
    // refusals.
    [[gnu::noinline]] bool convert_other(PyObject* object, std::size_t depth, Node& out) {
        if (PyLong_Check(object)) return convert_int(object, out);
        if (PyFloat_Check(object)) return convert_float(object, out);
        if (PyUnicode_Check(object)) return convert_str(object, out);
        if (PyBytes_Check(object) || PyByteArray_Check(object)) {
            error_ = unsupported(object);
            return false;
        }
        // From here the caller's code may run (an isinstance hook, `items()`,
        // an iterator) and change any container converted before.
        const int runs = note_code_runs(object);
        if (runs < 0) return fail_pending();
        int mapping = abcs_.is_mapping(object);
        if (mapping < 0) return fail_pending();
        if (mapping == 1) return walk_mapping(object, depth, out, runs == 1);
        int array_like = abcs_.is_array_like(object);
        if (array_like < 0) return fail_pending();
        if (array_like == 1) return walk_iterable(object, depth, out);
        error_ = unsupported(object);
        return false;
    }

    // 1 when converting `object` may run the caller's code (counted in
    // `code_runs_`), 0 when it runs none, -1 with an error pending. Where
    // nothing is shared, every object that is not of a plain type counts.
    int note_code_runs(PyObject* object) {
        if constexpr (Out::SHARES) {
            if (!callers_) callers_ = std::make_unique<CallerCode>();
            return callers_->may_run(object, code_runs_);
        } else {
            ++code_runs_;
            return 1;
        }
    }

    bool convert_int(PyObject* object, Node& out) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
            out = Out::integer(value);
            return true;
        }
        if (overflow > 0) {
            unsigned long long big = PyLong_AsUnsignedLongLong(object);
            if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                out = Out::unsigned_integer(big);
                return true;
            }
        }
        PyErr_Clear();
        return fail(ToJsonError::Kind::Invalid, "integer out of the 64-bit range");
    }

    bool convert_float(PyObject* object, Node& out) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return fail_pending();
        out = std::isfinite(value) ? Out::floating(value) : Out::null();
        return true;
    }

    bool convert_str(PyObject* object, Node& out) {
        auto utf8 = str_utf8(object);
        if (!utf8) return fail_pending();
        if (Out::SHARES && utf8->size() >= SHARED_TEXT_MIN &&
            Py_REFCNT(object) > SOLE_REFERENCES) {
            return convert_shared_text(object, *utf8, out);
        }
        out = out_.string(*utf8);
        return true;
    }

    // A long text met again shares the node made the first time.
    [[gnu::noinline]] bool convert_shared_text(PyObject* object, std::string_view utf8,
                                               Node& out) {
        SharedMap& shared = shared_map();
        auto found = shared.find(object);
        if (found == shared.end()) {
            found = shared.emplace(object, Shared{PyRef::borrow(object), out_.string(utf8)}).first;
        }
        out = found->second.node;
        return true;
    }

    // A container met again shares the node made the first time, but only
    // where converting it anew would pass every check its first conversion
    // passed (its values within the depth limit, its containers no deeper
    // than the conversion has already entered) and give the same value (no
    // code of the caller's has run since, nor while it converted). Elsewhere
    // it is converted again, with the same outcome as if nothing were shared.
    [[gnu::noinline]] bool convert_shared(PyObject* object, std::size_t depth, Node& out) {
        SharedMap& shared = shared_map();
        auto found = shared.find(object);
        const bool known = found != shared.end();
        if (known && found->second.code_runs == code_runs_ &&
            depth + found->second.value_height <= depth_limit_ &&
            depth + found->second.container_height <= entered_) {
            out = found->second.node;
            value_reach_ = std::max(value_reach_, depth + found->second.value_height);
            container_reach_ = std::max(container_reach_, depth + found->second.container_height);
            return true;
        }
        const std::size_t outer_values = std::exchange(value_reach_, depth);
        const std::size_t outer_containers = std::exchange(container_reach_, depth);
        const std::size_t code_runs = code_runs_;
        const bool converted = walk(object, depth, out);
        const std::size_t value_height = value_reach_ - depth;
        const std::size_t container_height = container_reach_ - depth;
        value_reach_ = std::max(value_reach_, outer_values);
        container_reach_ = std::max(container_reach_, outer_containers);
        // A conversion that ran the caller's code is not remembered, nor one
        // after a part was cut off (its node may lack that part); any other
        // replaces what was (the walk may have moved `found`).
        if (converted && code_runs == code_runs_ && cut_ == 0) {
            shared.insert_or_assign(object, Shared{PyRef::borrow(object), out, value_height,
                                                   container_height, code_runs_});
        }
        return converted;
    }

    // Gives back the interpreter's recursion count taken on entry, also when
    // a failed allocation unwinds the walk: the thread goes on counting
    // from where it stood before the conversion.
    struct RecursionLeave {
        RecursionLeave() = default;
        RecursionLeave(const RecursionLeave&) = delete;
        RecursionLeave& operator=(const RecursionLeave&) = delete;
        ~RecursionLeave() { Py_LeaveRecursiveCall(); }
    };

    // `members` of `object`, a container at `depth`, between its entry
    // check and the interpreter's leave.
    template <typename Members>
    bool inside(PyObject* object, std::size_t depth, Members members) {
        const Entry entry = enter(object, depth);
        if (entry != Entry::Walk) [[unlikely]] return entry == Entry::Skip;
        const RecursionLeave leave;
        return members();
    }

    // An exact dict, list or tuple.
    bool walk(PyObject* object, std::size_t depth, Node& out) {
        return inside(object, depth, [&] {
            return PyDict_CheckExact(object) ? dict_members(object, depth, out)
                                             : sequence_elements(object, depth, out);
        });
    }

    // Whether a container's members are walked: Skip leaves it out, Stop
    // ends the conversion with `error()` set.
    enum class Entry : unsigned char { Walk, Skip, Stop };

    // Containers are where the recursion happens: the interpreter's limit,
    // our own and the thread's stack all apply, in that order of report.
    // Only the frames of the functions that loop over members stay on the
    // stack while a member converts, so they keep little beside the loop;
    // the rest is done in calls that return before it. One test sends both
    // our own limit and the walk after a cut off the common road:
    // `entry_bound_` is MAX_CONVERSION_DEPTH until a part is cut off, and 0
    // from then on.
    [[gnu::noinline]] Entry enter(PyObject* object, std::size_t depth) {
        if (depth >= entry_bound_) [[unlikely]] return enter_past_bound(object, depth);
        return guard(depth);
    }

    [[gnu::cold, gnu::noinline]] Entry enter_past_bound(PyObject* object, std::size_t depth) {
        if (cut_ != 0) return enter_after_cut(object, depth);
        return too_deep_to_enter();
    }

    [[gnu::cold, gnu::noinline]] Entry too_deep_to_enter() {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while "
                                              "converting a Python object to JSON");
        fail(ToJsonError::Kind::Raised);
        return Entry::Stop;
    }

    // The stack guard and the interpreter's limit, for a container within
    // our own.
    [[gnu::always_inline]] Entry guard(std::size_t depth) {
        if (native_stack_exhausted()) return stack_exhausted();
        if (Py_EnterRecursiveCall(" while converting a Python object to JSON") != 0) {
            fail(ToJsonError::Kind::Raised);
            return Entry::Stop;
        }
        entered_ = std::max(entered_, depth);
        container_reach_ = std::max(container_reach_, depth);
        return Entry::Walk;
    }

    // Once a part is cut off the conversion can only fail; it goes on only
    // to find whether anything else fails first. A container is then taken
    // again only where it lies less deep than wherever it was taken before:
    // where it lies as deep or deeper, all that lies within the limit below
    // it lay within the limit below it there, and that look takes it in (or
    // the conversion stops before that look ends). So a cycle, or a
    // container met along many paths, is not walked once per path. A
    // container met again is thus not asked for its members again, even
    // where the caller's code has run since: what its first look found
    // stands. Containers that the caller's code makes afresh are new at
    // every look, so its runs are counted against MAX_CODE_RUNS_AFTER_CUT.
    [[gnu::cold, gnu::noinline]] Entry enter_after_cut(PyObject* object, std::size_t depth) {
        if (code_runs_ - code_runs_at_cut_ > MAX_CODE_RUNS_AFTER_CUT) {
            error_ = cut_failure();
            return Entry::Stop;
        }
        if (!looked_) looked_ = std::make_unique<LookedMap>();
        LookedMap& looked = *looked_;
        auto found = looked.find(object);
        if (found != looked.end() && found->second.depth <= depth) return Entry::Skip;
        if (depth >= MAX_CONVERSION_DEPTH) return too_deep_to_enter();
        const Entry entry = guard(depth);
        if (entry != Entry::Walk) return entry;
        if (found != looked.end()) {
            found->second.depth = depth;
        } else {
            looked.emplace(object, Looked{PyRef::borrow(object), depth});
        }
        return entry;
    }

    // The stack guard fails as the conversion's own depth limit would: where
    // the caller set one, the container is cut off as too deep for the
    // stack, else the interpreter's recursion error ends the conversion.
    [[gnu::cold, gnu::noinline]] Entry stack_exhausted() {
        if (depth_limit_ != SIZE_MAX) {
            cut(CUT_STACK);
            return Entry::Skip;
        }
        const std::string message = std::string(NATIVE_STACK_EXHAUSTED) +
                                    " while converting a Python object to JSON";
        PyErr_SetString(PyExc_RecursionError, message.c_str());
        fail(ToJsonError::Kind::Raised);
        return Entry::Stop;
    }

    // A mapping other than an exact dict, as a node or as the top members;
    // `counted` says whether its conversion counted as a run of the
    // caller's code already (the top members need not: nothing was
    // converted before them).
    template <typename Target>
    bool walk_mapping(PyObject* object, std::size_t depth, Target& out, bool counted = true) {
        return inside(object, depth, [&] {
            return PyDict_CheckExact(object) ? dict_members(object, depth, out)
                                             : mapping_members(object, depth, out, counted);
        });
    }

    [[gnu::noinline]] static void finish(typename Out::Members& members, Node& out) {
        out = Out::object(Out::finish(std::move(members)));
    }

    [[gnu::noinline]] static void finish(typename Out::Members& members, Object& out) {
        out = Out::finish(std::move(members));
    }

    // The entries are taken first, as `items()` gives them, so a mapping
    // changed by code that the conversion runs cannot pull its entries away
    // under us; they are held on `held_` as a plain dict's are.
    template <typename Target>
    [[gnu::noinline]] bool mapping_members(PyObject* object, std::size_t depth, Target& out,
                                           bool counted) {
        const std::size_t first = held_.size();
        if (!hold_items(object, counted)) {
            held_.resize(first);
            return fail_pending();
        }
        const std::size_t end = held_.size();
        typename Out::Members members;
        Out::reserve(members, end - first);
        bool converted = true;
        // By index: deeper levels may grow (and move) the vector meanwhile.
        for (std::size_t i = first; i < end && converted; ++i) {
            PyObject* item = held_[i].get();
            converted = PyTuple_Check(item) && PyTuple_Size(item) == 2
                            ? convert_member(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1),
                                             depth, members)
                            : fail(ToJsonError::Kind::Invalid,
                                   "mapping items must be (key, value) pairs");
        }
        held_.resize(first);
        if (converted) finish(members, out);
        return converted;
    }

    // What the interpreter's `PyMapping_Items` takes, pushed onto `held_`,
    // with its error where it fails, but iterated here: the interpreter
    // would list the items with room for as many as their iterator's length
    // hint claims, and a hint is no measure of the items (an overstated one
    // fails as memory, one that cannot be had fails the whole conversion).
    [[gnu::noinline]] bool hold_items(PyObject* mapping, bool counted) {
        PyRef method(PyObject_GetAttrString(mapping, "items"));
        if (!method) return false;
        // Where its type's `items` is a built-in's, an instance may still
        // hold one of its own.
        if (!counted && !CallerCode::is_builtin_method_of(method.get(), mapping)) {
            ++code_runs_;
            counted = true;
        }
        PyRef items(PyObject_CallNoArgs(method.get()));
        if (!items) return false;
        if (PyList_CheckExact(items.get())) {
            for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
                held_.push_back(PyRef::borrow(PyList_GetItem(items.get(), i)));
            }
            return true;
        }
        PyRef iterator(PyObject_GetIter(items.get()));
        if (!iterator) return fail_items_iterator(mapping, items.get());
        while (PyRef item{PyIter_Next(iterator.get())}) {
            // Taking the items may hash their keys (an OrderedDict's look
            // each value up by its key), which runs a key's own hash where
            // it is not an exact text.
            if (!counted && !has_text_key(item.get())) {
                ++code_runs_;
                counted = true;
            }
            held_.push_back(std::move(item));
        }
        return PyErr_Occurred() == nullptr;
    }

    static bool has_text_key(PyObject* item) {
        return PyTuple_Check(item) && PyTuple_Size(item) == 2 &&
               PyUnicode_CheckExact(PyTuple_GetItem(item, 0));
    }

    // The interpreter's own words for `items()` giving something that
    // cannot be iterated.
    [[gnu::cold, gnu::noinline]] static bool fail_items_iterator(PyObject* mapping,
                                                                  PyObject* items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        const std::string mapping_type = interpreter_type_name(mapping);
        const std::string items_type = interpreter_type_name(items);
        if (PyErr_Occurred()) return false;  // an interrupt met on the way
        PyErr_Format(PyExc_TypeError, "%.200s.items() returned a non-iterable (type %.200s)",
                     mapping_type.c_str(), items_type.c_str());
        return false;
    }

    // A plain dict's snapshot is strong references on `held_` rather than a
    // list with a tuple per entry; each nesting level pushes its own run and
    // drops it when done.
    [[gnu::noinline]] std::size_t hold_entries(PyObject* dict) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            held_.push_back(PyRef::borrow(key));
            held_.push_back(PyRef::borrow(value));
        }
        return held_.size();
    }

    template <typename Target>
    [[gnu::noinline]] bool dict_members(PyObject* dict, std::size_t depth, Target& out) {
        const std::size_t first = held_.size();
        const std::size_t end = hold_entries(dict);
        typename Out::Members members;
        Out::reserve(members, (end - first) / 2);
        bool converted = true;
        // By index: deeper levels may grow (and move) the vector meanwhile.
        for (std::size_t i = first; i < end && converted; i += 2) {
            converted = convert_member(held_[i].get(), held_[i + 1].get(), depth, members);
        }
        held_.resize(first);
        if (converted) finish(members, out);
        return converted;
    }

    // One entry of a mapping into `members`.
    bool convert_member(PyObject* key, PyObject* value, std::size_t depth,
                        typename Out::Members& members) {
        if (!PyUnicode_CheckExact(key) && !PyUnicode_Check(key)) return fail_key(key);
        auto name = str_utf8(key);
        if (!name) return fail_pending();
        return convert(value, depth + 1, Out::add(members, *name));
    }

    [[gnu::cold, gnu::noinline]] bool fail_key(PyObject* key) {
        error_ = invalid_unless_interrupted("mapping keys must be str, got '" +
                                            qualified_type_name(key) + "'");
        return false;
    }

    [[gnu::noinline]] static void finish(typename Out::Array& elements, Node& out) {
        out = Out::array(std::move(elements));
    }

    // An exact list or tuple, by index as its iterator walks it: an element
    // that code run by the conversion appends to a list is still met. Each
    // element is held while it converts, in case that code removes it.
    [[gnu::noinline]] bool sequence_elements(PyObject* sequence, std::size_t depth, Node& out) {
        const bool is_list = PyList_CheckExact(sequence);
        auto size = [&] { return is_list ? PyList_Size(sequence) : PyTuple_Size(sequence); };
        typename Out::Array elements;
        elements.reserve(static_cast<std::size_t>(size()));
        for (Py_ssize_t i = 0; i < size(); ++i) {
            PyRef item = PyRef::borrow(is_list ? PyList_GetItem(sequence, i)
                                               : PyTuple_GetItem(sequence, i));
            if (!convert(item.get(), depth + 1, elements.emplace_back())) return false;
        }
        finish(elements, out);
        return true;
    }

    bool walk_iterable(PyObject* object, std::size_t depth, Node& out) {
        return inside(object, depth, [&] { return iterable_elements(object, depth, out); });
    }

    [[gnu::noinline]] bool iterable_elements(PyObject* object, std::size_t depth, Node& out) {
        PyRef iterator(PyObject_GetIter(object));
        if (!iterator) return fail_pending();
        typename Out::Array elements;
        while (PyRef item{PyIter_Next(iterator.get())}) {
            if (!convert(item.get(), depth + 1, elements.emplace_back())) return false;
        }
        if (PyErr_Occurred()) return fail_pending();
        finish(elements, out);
        return true;
    }

    // Room for a few small dicts' entries before `held_` first grows.
    static constexpr std::size_t HELD_RESERVE = 64;

    std::size_t depth_limit_;
    // The deepest value and container met so far below the shared container
    // being converted (or in the whole conversion), and the deepest level at
    // which the interpreter's recursion check has passed.
    std::size_t value_reach_ = 0;
    std::size_t container_reach_ = 0;
    std::size_t entered_ = 0;
    // How often the conversion has come where the caller's code may run,
    // and how often it had when the first part was cut off.
    std::size_t code_runs_ = 0;
    std::size_t code_runs_at_cut_ = 0;
    Out out_;
    Abcs abcs_;
    // Made when the first object that may run the caller's code is met.
    std::unique_ptr<CallerCode> callers_;
    std::vector<PyRef> held_;
    // Made when the first object that may be met again is.
    std::unique_ptr<SharedMap> shared_;
    // Made when the first part is cut off.
    std::unique_ptr<LookedMap> looked_;
    // Why parts were cut off (CUT_TOO_DEEP, CUT_STACK), and the depth from
    // which a container's entry takes the slow road (see `enter`).
    unsigned char cut_ = 0;
    std::size_t entry_bound_ = MAX_CONVERSION_DEPTH;
    ToJsonError error_{};
};

// JSON values to new Python objects, one level of the native stack per
// array or object: a value deeper than the thread's stack allows stops the
// conversion with nothing pending.
class ToPython {
public:
    PyObject* convert(const json::Value& value) {
        switch (value.kind()) {
            case json::Kind::Null: Py_RETURN_NONE;
            case json::Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
            case json::Kind::Unsigned: return PyLong_FromUnsignedLongLong(value.as_unsigned());
            case json::Kind::Negative: return PyLong_FromLongLong(value.as_negative());
            case json::Kind::Float: return PyFloat_FromDouble(value.as_float());
            case json::Kind::String: return new_str(value.as_string());
            case json::Kind::Array: return enter() ? array(value.as_array()) : nullptr;
            case json::Kind::Object: return enter() ? object(value.as_object()) : nullptr;
        }
        throw InternalFault("unknown JSON value kind");
    }

    bool stack_exhausted() const { return stack_exhausted_; }

private:
    bool enter() {
        stack_exhausted_ = native_stack_exhausted();
        return !stack_exhausted_;
    }

    PyObject* array(const json::Array& elements) {
        PyRef list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            PyObject* element = convert(elements[i]);
            if (element == nullptr) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);  // steals
        }
        return list.release();
    }

    PyObject* object(const json::Object& members) {
        PyRef dict(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, member] : members) {
            PyRef name(new_str(key));
            PyRef converted(convert(member));
            if (!name || !converted ||
                PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) {
                return nullptr;
            }
        }
        return dict.release();
    }

    bool stack_exhausted_ = false;
};

}  // namespace

std::expected<json::Value, ToJsonError> python_to_json(PyObject* object, std::size_t depth_limit) {
    Converter<JsonOut> converter(depth_limit);
    json::Value converted;
    if (!converter.convert(object, 0, converted)) {
        return std::unexpected(std::move(converter.error()));
    }
    if (converter.cut_off()) [[unlikely]] return std::unexpected(converter.cut_failure());
    return converted;
}

std::expected<ValueObject, ToJsonError> python_mapping_to_values(PyObject* mapping,
                                                                 std::size_t depth_limit) {
    Converter<ValueOut> converter(depth_limit);
    ValueObject members;
    if (!converter.convert_members(mapping, 0, members)) {
        return std::unexpected(std::move(converter.error()));
    }
    if (converter.cut_off()) [[unlikely]] return std::unexpected(converter.cut_failure());
    return members;
}

std::expected<bool, ToJsonError> is_mapping(PyObject* object) {
    const int mapping = Abcs().is_mapping(object);
    if (mapping < 0) return std::unexpected(from_pending());
    return mapping == 1;
}

PyRef json_to_python(const json::Value& value) {
    ToPython converter;
    PyRef converted(converter.convert(value));
    if (converted) return converted;
    std::optional<std::string> description =
        converter.stack_exhausted() ? stack_limit_text() : take_error_display();
    if (description) raise(make_error("zuv::internal", "failed to serialize result: " + *description));
    return {};
}

}  // namespace zuv::py
