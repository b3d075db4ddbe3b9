// The three help files of the sources folder, byte for byte. They document the recipe format,
// the folder layout and the shared hook script for the user; the program only ever compares them.

#include "sources/SourceProvisioner.h"

namespace SourceProvisioner {

// writeSourceHelpFiles() passes each entry to writeTextFileIfChanged(), which puts it directly in
// the sources folder under its name. A user's edit to one of these files therefore lasts only
// until the next provisioning, and changing a single space here rewrites the file for everyone.
// Renaming an entry leaves the file with the former name behind, as the removal steps deal only in
// source folders. SourceCatalog::records() looks at folders alone, so the template lying here is
// not listed as a source.
const std::vector<HelpFile>& helpFiles() {
    // Raw literals keep line breaks, quotes and backslashes as typed, so indenting the text would
    // indent the file, and moving the closing delimiter to its own line would add a final line
    // break. No text may contain the closing delimiter itself. Values repeated from code must be
    // kept equal by hand: the template's schema with SourceCatalog::schemaIdentifier, and the
    // slugs "codex-cli" and "cursor" with the canonical ones in removeRetiredReportedAliases(),
    // which removes a reported "codex" folder named "Codex" once "codex-cli" exists.
    static const std::vector<HelpFile> files = {
        {"README.md", R"TXT(# Tovrel Activity Sources

This folder is for Tovrel Auto mode source data.

Each source gets one folder:

```text
<source-slug>/
├── source.json  # source name and signal recipe
└── active/      # live receipts while that source is working
```

There are two ways to add a local tool.

1. Observed source

Use this when the tool cannot report activity directly. Copy
`SOURCE-TEMPLATE.json` into a new folder as `source.json`, edit it, then open
Tovrel Settings -> Auto -> Refresh and tick the source.

2. Reported source, for tools that can report working/not-working

Use this when the tool can run a command when local work starts, pauses, or
ends. Do not put hook commands in this folder. Add those commands to the tool's
own hook/config file. See `REPORTED-HOOK-EXAMPLE.md`.

The hook writes live receipts here automatically:

```text
~/.tovrel/sources/<source-slug>/active/<session-id>
~/.tovrel/sources/<source-slug>/active/<session-id>.tools/
```

Empty `active/` means the source is idle. That is normal.)TXT"},
        {"SOURCE-TEMPLATE.json", R"TXT({
  "schema": "app.gettovrel.activity-source.v1",
  "name": "Tool Name",
  "displayName": "Tool Name",
  "type": "file",
  "path": "~/path/to/file-or-glob",
  "freshSecs": 45
})TXT"},
        {"REPORTED-HOOK-EXAMPLE.md", R"TXT(# Reported CLI Hook Example

Use this for tools that can run commands when a turn starts, a tool starts, a
tool ends, the source waits, or the session ends.

Put these commands in that tool's own hook/config file, not in this folder.

Example for any reported CLI:

```sh
TOVREL_SOURCE_NAME="Tool Name" \
TOVREL_SOURCE_SLUG="tool-name-cli" \
TOVREL_SOURCE_DISPLAY="Tool Name CLI" \
TOVREL_SOURCE_KEY="Tool Name" \
TOVREL_SESSION_ID="<stable-session-id-if-the-tool-provides-one>" \
TOVREL_SOURCE_PID="<long-lived-tool-pid-if-available>" \
~/.tovrel/bin/tovrel-source-hook.sh working
```

Before adding hooks, refresh the reusable writer from the installed app:

```sh
mkdir -p ~/.tovrel/bin
cp /Applications/Tovrel.app/Contents/Resources/tovrel-source-hook.sh ~/.tovrel/bin/tovrel-source-hook.sh
cp /Applications/Tovrel.app/Contents/Resources/tovrel-source-hook-* ~/.tovrel/bin/
chmod 755 ~/.tovrel/bin/tovrel-source-hook.sh
```

Map the tool's events to these simple Tovrel actions first:

```text
working      source is doing local work; protect the Mac
not-working  source is waiting/idle; do not protect, let Tovrel's grace run
stop         session is over; remove the receipt
```

Exact integrations can also use advanced actions when the tool exposes them:

```text
turn-start  user submitted a new prompt / new turn begins
tool-begin  shell command, search, build, test, or local tool starts
tool-end    that local tool finishes
```

Codex CLI/IDE hook surfaces use Codex's user-level hook config at
`~/.codex/hooks.json`. Use the canonical Tovrel source identity so Settings can
manage it:

```text
name/display key: Codex
source slug:      codex-cli
display label:    Codex
events:           SessionStart -> waiting
                  UserPromptSubmit -> turn-start
                  PreToolUse -> tool-begin
                  PostToolUse -> tool-end
                  SubagentStart/SubagentStop -> active
                  Stop -> stop
```

Cursor uses `~/.cursor/hooks.json`. Use the canonical Tovrel source identity
so Settings can manage it:

```text
name/display key: Cursor
source slug:      cursor
display label:    Cursor
events:           sessionStart -> waiting
                  beforeSubmitPrompt -> turn-start
                  preToolUse -> tool-begin
                  postToolUse/postToolUseFailure -> tool-end
                  subagentStart/subagentStop -> active
                  stop/sessionEnd -> stop
```

After the tool runs one hook, Tovrel creates:

```text
~/.tovrel/sources/tool-name-cli/source.json
~/.tovrel/sources/tool-name-cli/active/<session-id>
```

You can also create `source.json` before the first hook runs so the source
appears in Settings immediately. Do not create files under `active/` by hand
except for a deliberate test heartbeat.

Then open Tovrel Settings -> Auto -> Refresh, tick the source, set Mode to
Auto, and choose the Nap after grace period.)TXT"},
    };
    // The list is built once, at the first call, and lives until the program exits. Its entries
    // point at string literals, so both the reference and the pointers stay valid for callers that
    // keep them.
    return files;
}

}  // namespace SourceProvisioner
