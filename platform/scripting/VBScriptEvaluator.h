#pragma once
// The VBScript evaluator: the language object an engine holds, which compiles
// blocks (lexer, parser) and walks their trees. Its built-in functions are in
// VBScriptBuiltins.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/scripting/DispatchBinding.h"
#include "platform/scripting/VBScriptParser.h"

namespace plat::vbscript {

const Proc* FindProc(const std::vector<std::unique_ptr<Proc>>& procs, const std::u16string& name);

// Conversions the built-ins share with the evaluator.
bool ParseNumber(std::u16string_view s, double& out);
double RoundEven(double x);

using Cell = std::shared_ptr<Value>;

struct Frame {
    std::unordered_map<std::u16string, Cell> locals;
    bool resumeNext = false;
    const Proc* proc = nullptr;
};

enum class Flow : std::uint8_t { Normal, ExitDo, ExitFor, ExitProc };

constexpr int kMaxCallDepth = 200;

struct ErrState {
    std::int32_t number = 0;
    std::u16string source;
    std::u16string description;
};

class CVBLanguage final : public CScriptLanguage {
public:
    CVBLanguage(CScriptContext& context, std::uint64_t stepBudget) : m_context(context), m_stepBudget(stepBudget) {}
    ~CVBLanguage() override
    {
        // Values hold charges on the context and references on host objects: both go now.
        m_globals.clear();
        m_blocks.clear();
        m_procs.clear();
    }

    std::optional<ScriptError> Compile(std::u16string_view text, ULONG startLine) override;
    std::optional<ScriptError> RunPending() override;

private:
    struct PendingBlock {
        Block statements;
        bool optionExplicit = false;
    };

    // values
    Value MakeString(std::u16string text);
    Value MakeArray(std::size_t count);
    Value Concat(std::u16string_view x, std::u16string_view y);
    // A string box of that many characters, charged before anything is allocated.
    std::shared_ptr<StrBox> NewBox(std::size_t chars);
    bool IsKnownName(const std::u16string& name) const;
    void CheckStop()
    {
        if (m_context.MustStop()) throw StopSignal{};
        if (m_stepBudget != 0 && ++m_steps > m_stepBudget) throw BudgetSignal{};
    }
    std::u16string ToStr(const Value& v);
    double ToDbl(const Value& v);
    std::int64_t ToLong(const Value& v);
    bool ToBool(const Value& v);
    Value Coerce(const Value& v); // a string as the number it reads as, for arithmetic
    Value Arith(const std::u16string& op, const Value& a, const Value& b);
    Value Compare(const std::u16string& op, const Value& a, const Value& b);
    VARIANT ToVariant(const Value& v);
    Value FromVariant(const VARIANT& v);

    // evaluation
    void Check(ULONG line);
    Value Eval(const Expr& e);
    Value EvalName(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, bool call);
    Value EvalMember(const Expr& e, const std::vector<std::unique_ptr<Expr>>* args, MemberAccess access,
                     const Value* put);
    Cell* Lookup(const std::u16string& name);
    Cell Declare(const std::u16string& name);
    Value CallProc(const Proc& proc, const std::vector<std::unique_ptr<Expr>>& args);
    Value CallBuiltin(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>& args, bool& found);
    Value ErrMember(const std::u16string& name, const std::vector<std::unique_ptr<Expr>>* args);
    Value Index(const Value& array, const std::vector<std::unique_ptr<Expr>>& args);
    void Assign(const Expr& target, Value value, bool isSet);
    void DimArray(Cell cell, const DimItem& item, bool redim, bool preserve);

    Flow Exec(const Block& block);
    Flow ExecOne(const Stmt& s);
    HRESULT InvokeHost(IDispatch* object, const std::u16string& name, MemberAccess access,
                       const std::vector<std::unique_ptr<Expr>>* args, const Value* put, Value& result);
    Value NowValue(int part);

    CScriptContext& m_context;
    const std::uint64_t m_stepBudget;
    std::uint64_t m_steps = 0;
    std::vector<std::unique_ptr<Proc>> m_procs;
    std::vector<PendingBlock> m_blocks;
    std::size_t m_nextToRun = 0;
    std::unordered_map<std::u16string, Cell> m_globals;
    std::unordered_map<std::u16string, bool> m_constants;
    std::vector<Frame*> m_frames;
    bool m_optionExplicit = false;
    ErrState m_err;
    ULONG m_line = 0;
};

} // namespace plat::vbscript
