// SettingsWindow: the setup prompt that "Add Source" copies for the user to paste into an AI
// assistant session. The assistant follows it to find a local signal that proves the tool is
// working, writes the source's recipe (and, for a tool with hooks, its wrapper and hook entries)
// and answers with the fixed result block.
//
// The text is fixed: plain ASCII, one line per line feed, blank lines between sections and no line
// feed after the last line. Its paths, environment variables, actions, event maps and result
// template are what the shared hook script, the recipe format and the built-in sources use, so
// that a source the assistant sets up is the one Settings, Delete, Restore Defaults and the hook
// repair see. The Codex map deliberately ends a turn with "stop" where the built-in table says
// "waiting": the prompt's wording is kept as users have it.

#include "windows/SettingsWindow.h"

#include "sources/SourceProvisioner.h"

#include <string_view>

namespace {

// Kept as literals so the text can be read (and diffed) as the assistant receives it.
constexpr const char* kSetupPromptBeforeExample = R"TOVRELPROMPT(You are setting up one Tovrel Activity Source for one local tool or app surface on this Mac.

Tovrel keeps this Mac awake. Manual On and Off are direct user control. Auto protects the Mac while a selected local Activity Source is true, then turns off after Tovrel's grace period. The best sources prove "working now." If the user explicitly wants "keep awake while this app is open," that is allowed too, as a presence source.

Target one exact surface: a CLI, desktop app, IDE extension, browser automation surface, local model runner, daemon, or other. A brand is not one source: different surfaces of the same product can expose different local signals.

If the user has not named the exact surface in this conversation, ask exactly one short question: "Which local app or tool should I connect, and should I use Easy, Normal, or Developer mode?" Do not search or inspect broadly until the user answers. If the user names a surface without choosing a style, use Normal mode.

Talking style:
- Easy mode: plain user steps, almost no implementation detail.
- Normal mode: short explanations with the concrete checks and files you are using.
- Developer mode: include commands, paths, config details, and tradeoffs.

User-guided setup protocol:
- First clarify the user's intent: should Duck stay awake only during real work, or whenever the app or tool is open? App-open behavior is fine when the user asks for it; call it a presence source.
- For real-work sources, ask the user to put the target surface into an idle, not-working state. The app or daemon may stay open; idle means no generation, build, download, tool call, or local job is running.
- For app-open presence sources, prove open versus closed instead of idle versus active: the user opens the exact app or tool, you verify that its local process or surface exists, the user quits it, and you verify that the signal goes quiet. Do not run a tiny job unless the user wants real-work detection.
- Once the exact surface is named, do a quick online search for official docs or primary sources for that exact surface before probing locally: look for hooks, log files, sockets, task-state APIs, lifecycle events, and local inference or job status. If you cannot search online, say so and continue with local evidence. Web results are a map, not proof; the Activity Source is valid only after local idle-versus-active evidence on this Mac.
- Inspect the idle evidence and record what is quiet.
- Ask the user to start one tiny local job in that exact surface, naming the smallest safe action needed. If a model is required, the user chooses or loads the smallest local model available.
- Inspect the active evidence while the tiny job runs.
- Ask the user to let the job finish or to stop it. The user's "stopped" is a cue, not proof: inspect once right away, re-check after about 10 seconds, and while the signal still looks active keep re-checking for about 1 to 3 minutes before deciding it failed to return to idle, because some tools flush logs, release sockets, or update task state late.
- Install hooks or write source.json only after the idle and active evidence support the source. If you cannot prove the difference, return needs_user_test or no_source.
- To delete or undo a setup, prefer a safe disable: remove the source folder ~/.tovrel/sources/<source-slug>/, disable the source if needed, and replace any Tovrel source-specific wrapper with a harmless no-op that exits 0. Edit the target tool's hook or config file only when the user explicitly asks to clean up hooks. Never delete the target app, model files, user projects, logs, or unrelated config.

Tovrel source model:
- Source recipe: ~/.tovrel/sources/<source-slug>/source.json
- Live receipts: ~/.tovrel/sources/<source-slug>/active/
- Preferred: the tool reports activity by writing heartbeat receipts under active/.
- Generic reported CLIs can call ~/.tovrel/bin/tovrel-source-hook.sh with one of working, not-working, or stop, and the environment variables TOVREL_SOURCE_NAME, TOVREL_SOURCE_SLUG, TOVREL_SOURCE_DISPLAY, TOVREL_SOURCE_KEY, optional TOVREL_SESSION_ID, optional TOVREL_SOURCE_PID, and optional TOVREL_SOURCE_TRANSCRIPT_PREFIXES.
- Custom reported sources need no Tovrel app code change. Prefer a short source-specific wrapper ~/.tovrel/bin/tovrel-source-hook-<source-slug>.sh that sets TOVREL_SOURCE_NAME, TOVREL_SOURCE_SLUG, TOVREL_SOURCE_DISPLAY, and TOVREL_SOURCE_KEY, exports them, then runs exec ~/.tovrel/bin/tovrel-source-hook.sh "$@". If the hook payload includes transcript_path or a similar local receipt path, set TOVREL_SOURCE_TRANSCRIPT_PREFIXES to a colon-separated list of absolute roots owned by the source, so compatible hosts cannot cross-report as this source. Install the tool's hooks so local work calls working, idle or waiting calls not-working, and session end calls stop. The script creates the reported source.json by itself on the first heartbeat.
- For reported sources, create or update ~/.tovrel/sources/<source-slug>/source.json as soon as the wrapper and hook mapping are ready, even before the first live heartbeat, so Tovrel Settings shows the source after Refresh. Do not hand-create an active receipt except as a test heartbeat.
- If a reported source is reinstalled or restored and its source-specific wrapper exists as a harmless no-op, overwrite that wrapper with the real one. Reuse the tool's hooks that already call the wrapper with the right actions; do not duplicate them.
- Create ~/.tovrel/bin and refresh ~/.tovrel/bin/tovrel-source-hook.sh from /Applications/Tovrel.app/Contents/Resources/tovrel-source-hook.sh when that file exists, then chmod 755 it, even if an older hook script exists, so the connector uses the newly installed writer. If the installed app resource is unavailable, ask the user to open Tovrel or return needs_user_test. Never edit the Tovrel source repository.
- Reported CLI trust step: after installing a CLI's hooks, tell the user to close any open session of that CLI, reopen it, and trust the Tovrel hooks if the CLI asks. The trusted path lives under ~/.tovrel/bin/. Several hook events calling one wrapper is expected.
- Fallback observed types are exactly: file, logPattern, socket, process.
- Do not invent other type values.

Codex CLI / IDE special case:
- Use Codex's user-level hook config ~/.codex/hooks.json for hook-capable Codex CLI and IDE surfaces.
- Use the canonical source identity so Settings, Delete, Restore Defaults, and the built-in hook repair all agree: TOVREL_SOURCE_NAME="Codex", TOVREL_SOURCE_SLUG="codex-cli", TOVREL_SOURCE_DISPLAY="Codex", TOVREL_SOURCE_KEY="Codex".
- Use the wrapper ~/.tovrel/bin/tovrel-source-hook-codex-cli.sh that exports those values plus TOVREL_SOURCE_TRANSCRIPT_PREFIXES="$HOME/.codex/" and runs ~/.tovrel/bin/tovrel-source-hook.sh "$@".
- Map Codex events: SessionStart -> waiting, UserPromptSubmit -> turn-start, PreToolUse -> tool-begin, PostToolUse -> tool-end, SubagentStart -> active, SubagentStop -> active, PreCompact -> active, PostCompact -> active, PermissionRequest -> waiting, Stop -> stop.
- Write ~/.tovrel/sources/codex-cli/source.json with name Codex, displayName Codex, type reported, method reported.
- After editing ~/.codex/hooks.json, tell the user to close and reopen the Codex CLI or IDE and to trust the hooks through /hooks if Codex asks. Do not create a separate "Codex App" source key.

Cursor special case:
- Use Cursor's user-level hook config ~/.cursor/hooks.json. Current Cursor docs say hooks can live there and expose events including sessionStart, beforeSubmitPrompt, preToolUse, postToolUse, postToolUseFailure, subagentStart, subagentStop, afterAgentThought, afterAgentResponse, stop, and sessionEnd.
- Use the canonical source identity so Settings, Delete, Restore Defaults, and the built-in hook repair all agree: TOVREL_SOURCE_NAME="Cursor", TOVREL_SOURCE_SLUG="cursor", TOVREL_SOURCE_DISPLAY="Cursor", TOVREL_SOURCE_KEY="Cursor".
- Use the wrapper ~/.tovrel/bin/tovrel-source-hook-cursor.sh that exports those values plus TOVREL_SOURCE_TRANSCRIPT_PREFIXES="$HOME/.cursor/" and runs ~/.tovrel/bin/tovrel-source-hook.sh "$@".
- Map Cursor events: sessionStart -> waiting, beforeSubmitPrompt -> turn-start, preToolUse -> tool-begin, postToolUse -> tool-end, postToolUseFailure -> tool-end, subagentStart -> active, subagentStop -> active, afterAgentThought -> active, afterAgentResponse -> waiting, stop -> stop, sessionEnd -> stop.
- Write ~/.tovrel/sources/cursor/source.json with name Cursor, displayName Cursor, type reported, method reported.
- After editing ~/.cursor/hooks.json, tell the user to close and reopen Cursor and to trust the hooks if Cursor asks. Do not create a separate "Cursor App" source key.

Good signals mean active local work:
- heartbeat from tool events
- task/log file mtime changing during work and quiet while idle
- logPattern with clear active and idle/done markers
- ESTABLISHED socket that appears during work and is absent while idle
- CPU only when it clearly separates active work from idle
- process exists with minCpu 0 only when the user explicitly asked for app-open / presence behavior

Bad signals:
- app is installed, authenticated, or configured
- local model is loaded in RAM, VRAM, memory, or ready state
- generic process exists, unless the user explicitly asked for app-open / presence behavior
- browser tab or chat text exists
- cloud/web-only work with no local receipt

Local model rule: loaded model, server alive, or model ready is idle unless tokens are being generated, embeddings are running, a download is active, or another local inference/job is actually working.

Workflow:
1. If the exact surface is unclear, ask which local app or tool to connect and whether Duck should watch real work or app-open presence.
2. For real-work sources, inspect the idle state first.
3. For presence sources, inspect the closed or absent state and the open or present state; a process source with minCpu 0 is acceptable if it cleanly tracks the requested app or tool.
4. For real-work sources, inspect the active state from a tiny local job. Ask before running anything expensive, killing processes, installing software, or editing config.
5. Prefer a reported heartbeat if the tool has hooks or events for working, waiting or idle, or stop. Install that mapping in the tool's own hook or config file, not by hand in ~/.tovrel/sources.
6. Use the simple states first: working means protect the Mac, not-working means do not protect and let Tovrel's grace timer run, stop removes the receipt. Use the advanced tool-begin and tool-end only when those hooks are reliable paired lifecycle events.
7. Otherwise choose the smallest observed signal that matches the user's intent.
8. If the evidence is weak, return needs_user_test or no_source. Do not guess.

Install a ready source without editing Tovrel app code. For reported, put the hooks in the target tool's own hook or config file so each event calls the source-specific wrapper ~/.tovrel/bin/tovrel-source-hook-<source-slug>.sh. For file, logPattern, socket, or process, create exactly one source.json at ~/.tovrel/sources/<source-slug>/source.json.

Return exactly this structure and no extra prose:
TOVREL_ACTIVITY_SOURCE_RESULT
status: ready | needs_user_test | no_source
source_method: reported | file | logPattern | socket | process | needs_user_test | no_source
surface:
reported_activity_plan:
- tool_hook_config_path:
- tool_events:
- tovrel_actions:
- hook_commands:
- notes:
candidate_tests:
- file:
- logPattern:
- socket:
- process:
observed_source:
```json
)TOVRELPROMPT";

// The example recipe is the one the sources folder's template file holds, so the two never drift.
constexpr const char* kSetupPromptAfterExample = R"TOVRELPROMPT(
```
evidence:
- idle:
- active:
why_this_means_local_work:
false_positives:
false_negatives:
user_instruction:
If source_method is reported, put the hooks in the tool's own hook or config file. Prefer the short wrapper ~/.tovrel/bin/tovrel-source-hook-<source-slug>.sh and have each hook call it with one simple action: working, not-working, or stop. Advanced mappings may use turn-start, active, waiting, tool-begin, and tool-end only when the tool exposes reliable paired lifecycle events. The wrapper sets and exports TOVREL_SOURCE_NAME, TOVREL_SOURCE_SLUG, TOVREL_SOURCE_DISPLAY, TOVREL_SOURCE_KEY, optional TOVREL_SESSION_ID, optional TOVREL_SOURCE_PID if the tool exposes its long-lived process id, and optional TOVREL_SOURCE_TRANSCRIPT_PREFIXES if the hook payload includes a source-owned transcript_path or a similar receipt root, then runs ~/.tovrel/bin/tovrel-source-hook.sh "$@". Also create ~/.tovrel/sources/<source-slug>/source.json with schema app.gettovrel.activity-source.v1, type reported, method reported, name set to the TOVREL_SOURCE_KEY value, and displayName set to the TOVREL_SOURCE_DISPLAY value, so Tovrel can show the source before the first hook fires. If source_method is file, logPattern, socket, or process, save observed_source as ~/.tovrel/sources/<source-slug>/source.json. Then the user opens Tovrel Settings -> Auto, clicks Refresh, ticks the source, sets Mode to Auto, and chooses the Nap after grace period.
For Codex CLI / IDE, use the canonical identity and hook mapping above instead of a separate Codex App source.
If no supported source is strong enough, say what support would make the tool detectable, such as a native heartbeat hook, a task-state API, a lifecycle log, an active-work socket, or parent-scoped child-process tracking.)TOVRELPROMPT";

}  // namespace

// Joins three pieces into the setup prompt: the fixed text up to the opening json fence, the
// example recipe looked up among the provisioner's help files, and the fixed text from the closing
// fence on. The work is done on the first call and the result is kept for the life of the process,
// so every later call hands back the same string. The body reads no window field and touches no
// widget, so the text does not depend on what the tab shows or on which source is selected.
const std::string& SettingsWindow::sourceSetupPrompt() {
    // The lambda is called on the spot, which lets a loop fill the text while the variable itself
    // stays const. A function-local static is initialised when control first reaches it, and the
    // language makes a second thread arriving meanwhile wait until it is finished. If building
    // throws, for example when memory runs out, the static counts as not initialised and the next
    // call tries again. Once it has succeeded the help files are not asked again, so the template
    // must already have its final text by the first call.
    static const std::string prompt = [] {
        // Starts empty and stays empty when no help file has the wanted name. Nothing is thrown or
        // logged in that case: the prompt is still returned, with one blank line between the json
        // fence and its closing fence. Whoever renames the template in the provisioner must
        // therefore change the name compared below as well, because a mismatch shows up only in
        // the copied text.
        std::string example;
        // Looks the template up by name rather than by position, so help files can be added or
        // reordered without touching this code. The string_view makes the test compare characters,
        // even where the name is a plain C string and == would otherwise compare addresses. The
        // match is exact and case-sensitive, so "source-template.json" would not be found. The
        // loop does not stop at a hit: with two entries of that name, the later one's text would
        // be used. The assignment copies the text, so the prompt keeps no pointer into the
        // provisioner's list.
        for (const SourceProvisioner::HelpFile& file : SourceProvisioner::helpFiles())
            if (std::string_view(file.name) == "SOURCE-TEMPLATE.json") example = file.text;
        // The pieces meet without any separator added here, since the literals carry their own
        // line feeds. The first ends just after the line feed that follows ```json, and the second
        // begins with one, because a raw string keeps the line break right after its opening
        // parenthesis. An example of {} thus becomes ```json, {} and ``` on three lines. An
        // example that itself ended in a line feed would leave an empty line before the closing
        // fence. The std::string must stay among the first two operands: two C strings cannot be
        // added, while a C string plus a std::string gives a std::string that takes the rest.
        return kSetupPromptBeforeExample + example + kSetupPromptAfterExample;
    }();
    // Returning a reference is sound because the string is static and outlives the call; a local
    // would be gone by then. Callers share this one object and cannot change it through the const
    // reference, so one that needs a different text has to take its own copy. The reference holds
    // until static objects are destroyed at program exit, so code running in destructors that late
    // should not rely on it.
    return prompt;
}
