// The state machine and bones compiler: sources into resources the engine loads, float
// expressions written as text, and the mistakes it reports.
#include "animation/animation_resources.h"
#include "animation/state_machine_resource.h"
#include "foundation/memory/memory_globals.h"
#include "tools/animation/state_machine_compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

namespace tallow::test {
namespace {

// One source that uses almost every key, read back through read_state_machine. Names become
// indices: layer 0's initial "idle" is state 1, after walk at 0, and layer 1 has no initial, so it
// gets no_state. The expected numbers are the indices of the written keywords. For example, mode
// "at_next_key" is 3, its place in the list "immediate", "at_end", "sync_key", "at_next_key",
// "keep_phase" that the error messages give.
TEST(StateMachineCompiler, SourceBecomesTheResourceTheRuntimeReads)
{
    const char *text = "variables = [ { name = \"lean\" value = 0.25 } { name = \"pace\" value = 2 } ]\n"
                       "bone_weight_sets = [ { name = \"upper\" weights = [0 1 1] } ]\n"
                       "layers = [\n"
                       "  { initial = \"idle\" states = [\n"
                       "      { name = \"walk\" type = \"blend\" animations = [\"a/left\" \"a/right\"] loop = true\n"
                       "        weights = [\"1 - lean\" \"lean\"] speed = \"pace\" root_mode = \"delta_position\"\n"
                       "        transitions = [ { on = \"stop\" to = \"idle\" blend_time = 0.25 mode = \"at_next_key\"\n"
                       "                          key = \"step\" } ] }\n"
                       "      { name = \"idle\" animations = [\"a/idle\" \"a/fidget\"] random = [0.75 1]\n"
                       "        blend = \"additive\" bone_weights = \"upper\"\n"
                       "        events = [ { time = 2 name = \"late\" internal = true } { time = 1 name = \"early\" } ]\n"
                       "        transitions = [ { on = \"go\" to = \"walk\" } ] }\n"
                       "  ] }\n"
                       "  { states = [ { name = \"none\" type = \"empty\" } ] }\n"
                       "]\n";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_state_machine_source(text, strlen(text), bytes, error)) << error;
    // The resource is allocated from default_allocator(), and it must be given back to that same
    // allocator, which destroy_state_machine_resource does at the end of the test.
    StateMachineResource *sm = read_state_machine(bytes.data(), bytes.size(), default_allocator());
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(sm->layers.size(), 2u);
    EXPECT_EQ(sm->layers[0].initial_state, 1u);
    EXPECT_EQ(sm->layers[1].initial_state, no_state);
    EXPECT_EQ(sm->variable_names[1], NameId32("pace").value());
    EXPECT_EQ(sm->variable_defaults[0], 0.25f);
    const StateMachineState &walk = sm->layers[0].states[0];
    // Type "blend" reads back as 2, and layer 1's "empty" reads back as 1 further down. A state
    // that writes no type, like idle, is read as a single-animation state, as the later error "a
    // single state needs an animation" implies.
    EXPECT_EQ(walk.type, 2u);
    EXPECT_EQ(walk.animations[1], NameId64("a/right").value());
    EXPECT_EQ(walk.root_mode, 2u);
    ASSERT_EQ(walk.transitions.size(), 1u);
    EXPECT_EQ(walk.transitions[0].target, 1u);
    EXPECT_EQ(walk.transitions[0].mode, 3u);
    EXPECT_EQ(walk.transitions[0].key, NameId32("step").value());
    // Values are pushed in the order the source declares them: lean at index 0 and pace at index
    // 1. This is the index order the compiled expressions read.
    Array<f32> variables(default_allocator()), stack(default_allocator());
    variables.push_back(0.25f);
    variables.push_back(2);
    // "1 - lean" with lean = 0.25 gives 0.75. The stack array is reused from one evaluation to the
    // next.
    EXPECT_EQ(eval_float_expression(walk.code, walk.weight_expressions[0], variables, stack), 0.75f);
    EXPECT_EQ(eval_float_expression(walk.code, walk.speed_expression, variables, stack), 2.0f);
    const StateMachineState &idle = sm->layers[0].states[1];
    EXPECT_EQ(idle.blend_mode, 1u);
    EXPECT_EQ(idle.bone_weight_set, 0u);
    // idle's events are written as late (time 2) then early (time 1). Sorting puts "early" first,
    // which leaves "late", marked internal = true, at index 1 with kind 1.
    EXPECT_EQ(idle.events[0].id, NameId32("early").value()) << "events sorted by time";
    EXPECT_EQ(idle.events[1].kind, 1u);
    // idle writes no speed, yet it still has a speed expression, and that expression evaluates to
    // 1.
    EXPECT_EQ(eval_float_expression(idle.code, idle.speed_expression, variables, stack), 1.0f) << "default speed";
    EXPECT_EQ(sm->layers[1].states[0].type, 1u);
    destroy_state_machine_resource(sm, default_allocator());
}

// Each case gives an expression, values for the variables a and b, and the expected result. "a - b
// - 1" with 5 and 1 gives 3, and "a / b / 2" with 8 and 2 gives 2, so subtraction and division
// group from the left. 12345678 is below 2^24, so it survives as an exact f32.
TEST(StateMachineCompiler, ExpressionsKeepPrecedenceAndFunctions)
{
    struct Case {
        const char *text;
        f32 a, b, expected;
    };
    const Case cases[] = {
        {"1 + 2 * 3", 0, 0, 7},          {"(1 + 2) * 3", 0, 0, 9},     {"a - b - 1", 5, 1, 3},
        {"a / b / 2", 8, 2, 2},          {"-a * 2", 3, 0, -6},         {"--a", 3, 0, 3},
        {"abs(a - b)", 1, 4, 3},         {"near(a, 2.5)", 2, 0, 0.5f}, {"near2(a, 0, b, 0)", 0.5f, 0.25f, 0.375f},
        {"sin(0) + cos(0) * 0.5", 0, 0, 0.5f}, {"12345678", 0, 0, 12345678}, {"0.125", 0, 0, 0.125f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<u8> code;
        std::string error;
        // The names {"a", "b"} are the variables the expression may use. Any other name fails, as
        // "x" does in the wrong list below.
        ASSERT_TRUE(compile_float_expression(c.text, {"a", "b"}, code, error)) << error;
        // The compiled bytes are copied into an engine Array<u8> because the check and the
        // evaluator take that type and not std::vector.
        Array<u8> words(default_allocator());
        for (u8 b : code)
            words.push_back(b);
        const char *why = nullptr;
        // The compiled words must pass check_float_expression before they are evaluated. On
        // failure, why holds the reason and is printed.
        EXPECT_TRUE(check_float_expression(words, 0, 2, &why)) << why;
        Array<f32> variables(default_allocator()), stack(default_allocator());
        variables.push_back(c.a);
        variables.push_back(c.b);
        // Compared within 1e-6 and not exactly, since sin and cos results are involved.
        EXPECT_NEAR(eval_float_expression(words, 0, variables, stack), c.expected, 1e-6f);
    }
    // The wrong inputs are: empty text, a dangling operator, an unclosed parenthesis, an unknown
    // name, a function called without parentheses, too few arguments, two numbers side by side,
    // and an unknown character. Each error must mention "expression".
    const char *wrong[] = {"", "1 +", "(1", "x", "sin 1", "near(1)", "1 2", "a $ b"};
    for (const char *w : wrong) {
        SCOPED_TRACE(w);
        std::vector<u8> code;
        std::string error;
        EXPECT_FALSE(compile_float_expression(w, {"a", "b"}, code, error));
        EXPECT_NE(error.find("expression"), std::string::npos) << error;
    }
}

// Each case is named for the mistake it makes, and only a substring of the error is checked. The
// full line-and-path format is checked in the test after this one.
TEST(StateMachineCompiler, MistakesAreReportedWithTheirLine)
{
    struct Case {
        const char *name, *text, *message;
    };
    const Case cases[] = {
        {"unknown state", "layers = [ { initial = \"x\" states = [ { name = \"a\" animations = [\"q\"] } ] } ]",
         "no state 'x'"},
        {"unknown target",
         "layers = [ { states = [ { name = \"a\" animations = [\"q\"]\n"
         "  transitions = [ { on = \"e\" to = \"b\" } ] } ] } ]",
         "no state 'b'"},
        {"unknown mode",
         "layers = [ { states = [ { name = \"a\" animations = [\"q\"]\n"
         "  transitions = [ { on = \"e\" to = \"a\" mode = \"later\" } ] } ] } ]",
         "'mode' must be one of"},
        {"unknown variable", "layers = [ { states = [ { name = \"a\" animations = [\"q\"] speed = \"fast\" } ] } ]",
         "no variable or function 'fast'"},
        {"weights per animation",
         "layers = [ { states = [ { name = \"a\" type = \"blend\" animations = [\"q\" \"r\"] weights = [\"1\"] } ] } ]",
         "one expression per animation"},
        {"thresholds per animation", "layers = [ { states = [ { name = \"a\" animations = [\"q\" \"r\"] } ] } ]",
         "one threshold per animation"},
        {"a single state needs an animation", "layers = [ { states = [ { name = \"a\" } ] } ]", "needs 'animations'"},
        {"unknown key", "layers = [ { states = [ { name = \"a\" animations = [\"q\"] lop = true } ] } ]",
         "unknown key 'lop'"},
        {"unknown set", "layers = [ { states = [ { name = \"a\" animations = [\"q\"] bone_weights = \"u\" } ] } ]",
         "no bone weight set 'u'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes;
        std::string error;
        EXPECT_FALSE(compile_state_machine_source(c.text, strlen(c.text), bytes, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::vector<u8> bytes;
    std::string error;
    // Sixteen animation names in one blend state, one more than the limit the message states.
    const char *too_many = "layers = [ { states = [ { name = \"a\" type = \"blend\" animations = "
                           "[\"1\" \"2\" \"3\" \"4\" \"5\" \"6\" \"7\" \"8\" \"9\" \"10\" \"11\" \"12\" \"13\" \"14\" \"15\" \"16\"] "
                           "} ] } ]";
    EXPECT_FALSE(compile_state_machine_source(too_many, strlen(too_many), bytes, error));
    EXPECT_NE(error.find("at most 15"), std::string::npos) << error;
}

// A character's machine over many lines: each mistake is reported at the line of the key it
// is about. A misspelt transition mode used to point at the file's first transition, and a
// state's missing thresholds at the line of `states = [`.
TEST(StateMachineCompiler, EachMistakeNamesTheLineOfItsOwnKey)
{
    // The source of a working machine, one string per line. The numbers in the margin are the
    // 1-based lines that the expected messages begin with.
    const std::string lines[] = {
        /* 1 */ "variables = [ { name = \"speed\" value = 0 } ]",
        /* 2 */ "bone_weight_sets = [ { name = \"legs\" weights = [1 1 0] } ]",
        /* 3 */ "layers = [",
        /* 4 */ "  { initial = \"idle\"",
        /* 5 */ "    states = [",
        /* 6 */ "      { name = \"idle\"",
        /* 7 */ "        animations = [\"animations/idle\" \"animations/idle_look\"] random = [0.5 1] loop = true",
        /* 8 */ "        transitions = [ { on = \"move\" to = \"walk\" blend_time = 0.2 mode = \"immediate\" }",
        /* 9 */ "                        { on = \"jump\" to = \"jump\" blend_time = 0.1 mode = \"immediate\" } ] }",
        /* 10 */ "      { name = \"walk\" type = \"blend\"",
        /* 11 */ "        animations = [\"animations/walk\" \"animations/run\"]",
        /* 12 */ "        weights = [\"1 - near(speed, 4)\" \"near(speed, 4)\"] speed = \"speed / 2\" loop = true",
        /* 13 */ "        transitions = [ { on = \"stop\" to = \"idle\" blend_time = 0.3 mode = \"keep_phase\" }",
        /* 14 */ "                        { on = \"jump\" to = \"jump\" blend_time = 0.1 mode = \"at_next_key\" key = \"step\" } ] }",
        /* 15 */ "      { name = \"jump\" animations = [\"animations/jump\"] bone_weights = \"legs\"",
        /* 16 */ "        events = [ { time = 0.6 name = \"landed\" } ]",
        /* 17 */ "        transitions = [ { on = \"landed\" to = \"idle\" blend_time = 0.2",
        /* 18 */ "                          mode = \"at_end\" } ] }",
        /* 19 */ "    ] }",
        /* 20 */ "]",
    };
    // A case edits one line of the good source and expects exactly one message.
    struct Case {
        const char *name;
        int line;                 // the line changed (1-based)
        const char *from, *to;    // on it
        const char *message;      // the whole message
    };
    const Case cases[] = {
        {"misspelt mode on the third transition", 13, "\"keep_phase\"", "\"keep_fase\"",
         "13: layers[0].states[1].transitions[0]: 'mode' must be one of \"immediate\", \"at_end\", \"sync_key\", "
         "\"at_next_key\", \"keep_phase\""},
        {"misspelt mode on a transition's second line", 18, "\"at_end\"", "\"at_the_end\"",
         "18: layers[0].states[2].transitions[0]: 'mode' must be one of \"immediate\", \"at_end\", \"sync_key\", "
         "\"at_next_key\", \"keep_phase\""},
        {"thresholds left out", 7, " random = [0.5 1]", "",
         "7: layers[0].states[0]: 'random' needs one threshold per animation"},
        {"one threshold for two animations", 7, "random = [0.5 1]", "random = [1]",
         "7: layers[0].states[0]: 'random' needs one threshold per animation"},
        {"one weight for two animations", 12, "\"1 - near(speed, 4)\" ", "",
         "12: layers[0].states[1]: 'weights' needs one expression per animation"},
        {"unknown variable in the second weight", 12, "\"near(speed, 4)\"]", "\"near(sped, 4)\"]",
         "12: layers[0].states[1]: expression \"near(sped, 4)\": no variable or function 'sped'"},
        {"unknown target", 17, "to = \"idle\"", "to = \"idel\"",
         "17: layers[0].states[2].transitions[0]: no state 'idel' in the layer"},
        {"unknown key in a state", 16, "events =", "evnets =", "16: layers[0].states[2]: unknown key 'evnets'"},
        {"unknown bone weight set", 15, "\"legs\"", "\"leg\"", "15: layers[0].states[2]: no bone weight set 'leg'"},
        {"negative blend time", 14, "blend_time = 0.1", "blend_time = -0.1",
         "14: layers[0].states[1].transitions[1]: 'blend_time' must not be negative"},
        {"event time below 0", 16, "time = 0.6", "time = -1",
         "16: layers[0].states[2].events[0]: needs a 'name' and a 'time' of 0 or more"},
    };
    // The lambda rebuilds the source line by line. For a case, it replaces the first occurrence of
    // `from` on that case's line; for nullptr, it leaves the source unchanged. EXPECT_NE fails the
    // test when `from` is not on that line, so a mistyped case cannot quietly compile the good
    // source.
    auto source = [&](const Case *c) {
        std::string text;
        for (int i = 0; i < int(std::size(lines)); ++i) {
            std::string line = lines[i];
            if (c && c->line == i + 1) {
                const size_t at = line.find(c->from);
                EXPECT_NE(at, std::string::npos) << c->from;
                if (at != std::string::npos)
                    line.replace(at, strlen(c->from), c->to);
            }
            text += line + "\n";
        }
        return text;
    };
    std::vector<u8> bytes;
    std::string error;
    const std::string good = source(nullptr);
    // The unedited source must compile first, so each later failure comes from that case's single
    // edit alone.
    ASSERT_TRUE(compile_state_machine_source(good.data(), good.size(), bytes, error)) << error;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = source(&c);
        EXPECT_FALSE(compile_state_machine_source(text.data(), text.size(), bytes, error));
        // The whole message is compared, including the line number and the path. A message
        // pointing at the wrong line or key therefore fails here.
        EXPECT_EQ(error, c.message);
    }
}

// The compiled bones resource keeps the names in the order they are written, so "hand" comes back
// at index 2.
TEST(BonesCompiler, NamesInBoneOrder)
{
    const char *text = "bones = [\"root\" \"arm\" \"hand\"]";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_bones_source(text, strlen(text), bytes, error)) << error;
    BonesResource *bones = read_bones(bytes.data(), bytes.size(), default_allocator());
    ASSERT_NE(bones, nullptr);
    ASSERT_EQ(bones->names.size(), 3u);
    EXPECT_STREQ(bones->names[2].c_str(), "hand");
    // read_bones allocated the resource from default_allocator(), so it is freed through that same
    // allocator.
    delete_with_allocator(default_allocator(), bones);
    // The lengths are the exact character counts: 11 for "bones = [1]" and 10 for "names = []". A
    // number in place of a name, and a source without `bones`, are both rejected.
    EXPECT_FALSE(compile_bones_source("bones = [1]", 11, bytes, error));
    EXPECT_FALSE(compile_bones_source("names = []", 10, bytes, error));
}

} // namespace
} // namespace tallow::test
