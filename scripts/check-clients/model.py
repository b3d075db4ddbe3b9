#!/usr/bin/env python3
"""A scripted model for check-clients.sh, on 127.0.0.1 only.

It speaks what the AI tools under check ask a model server for: OpenAI chat completions and the
OpenAI responses API (streamed or not), the Anthropic Messages API (streamed or not, and its token
count), and Gemini's generateContent, streamGenerateContent and countTokens.

Its script is always the same, so that a turn looks like a real one to the tool: a prompt that holds
"SECS=<n>" is answered with one call of the tool's shell tool running `sh tick.sh <n>` (a command
that runs n seconds in the tool's working folder: the tools refuse a bare `sleep`), and a prompt that
holds "BG" with one call that starts `sh bg.sh` (a loop that never ends) in the tool's background;
once the conversation ends with that tool's result, or for any other request, the answer is a short
text. More words of the prompt shape the turn: "ASK" has a tool that asks only for a command that
leaves its sandbox ask for this one, "SLOW" makes the answer after the tool's result come
SLOW_SECS late (a slow model), "PAR=<n>" has the one answer make n such calls at once (as a model
does that asks for several tool calls in one response), and "TAG=<word>" is logged with each request of that prompt's turn,
so that the check tells its turns apart. Requests that want JSON back (a tool's own checks of what to
do next) get an object shaped by the schema they send.

    model.py PORT_FILE LOG_FILE

It binds an ephemeral port, writes it to PORT_FILE, and logs one JSON line per request to LOG_FILE.
"""

import json
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A tool's shell tool, by the names the tools give it, best first.
SHELL_TOOLS = ["run_shell_command", "bash", "Bash", "shell", "shell_command", "exec_command",
               "execute_command", "run_command", "powershell"]
LOG_LOCK = threading.Lock()
LOG_PATH = None
# With CHECK_MODEL_DUMP set to a folder, every request's body is kept there, for a new tool version.
DUMP_DIR = os.environ.get("CHECK_MODEL_DUMP")
DUMPED = 0


def log(entry):
    entry["t"] = round(time.time(), 3)
    with LOG_LOCK, open(LOG_PATH, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def text_of(content):
    """The plain text of a message's content in any of the four APIs' shapes."""
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(text_of(c) for c in content)
    if isinstance(content, dict):
        for key in ("text", "input_text", "output_text"):
            if isinstance(content.get(key), str):
                return content[key]
        if "content" in content:
            return text_of(content["content"])
    return ""


SLOW_SECS = 40


class Job:
    """What a prompt asks the model for: the command to run, and how."""

    def __init__(self, text):
        found = re.findall(r"SECS=(\d+)", text)
        self.secs = int(found[-1]) if found else None
        self.background = self.secs is None and re.search(r"\bBG\b", text) is not None
        self.ask = re.search(r"\bASK\b", text) is not None
        self.slow = re.search(r"\bSLOW\b", text) is not None
        calls = re.findall(r"PAR=(\d+)", text)
        self.calls = max(1, int(calls[-1])) if calls else 1
        tag = re.findall(r"TAG=([\w.-]+)", text)
        self.tag = tag[-1] if tag else None

    def wants_tool(self):
        return self.secs is not None or self.background

    def command(self, call=0):
        # Calls of one answer differ by an argument tick.sh ignores: a tool stops a run of the very
        # same call as a loop.
        if self.background:
            return "sh bg.sh"
        return f"sh tick.sh {self.secs}" + (f" {call + 1}" if self.calls > 1 else "")


def wanted(text):
    """The job of a prompt's text, or None when it asks for no tool run."""
    job = Job(text or "")
    return job if job.wants_tool() else None


def fill_schema(schema, name=""):
    """A value that satisfies a JSON schema well enough for a tool's own bookkeeping request."""
    if not isinstance(schema, dict):
        return "ok"
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), "string")
    kind = (kind or ("object" if "properties" in schema else "string")).lower()
    if "enum" in schema and schema["enum"]:
        options = schema["enum"]
        for preferred in ("user", "flash"):
            if preferred in options:
                return preferred
        return options[0]
    if kind == "object":
        props = schema.get("properties") or {}
        return {k: fill_schema(v, k) for k, v in props.items()}
    if kind == "array":
        return []
    if kind == "boolean":
        return False
    if kind in ("number", "integer"):
        return 0
    if name == "next_speaker":
        return "user"
    return "ok"


def shell_arguments(schema, job, call=0):
    """Arguments for a shell tool of the given parameter schema that run the job's command (the
    answer's call-th call of it)."""
    props = (schema or {}).get("properties") or {}
    required = (schema or {}).get("required") or []
    command = job.command(call)
    args = {}
    for key in ("command", "cmd", "commandLine", "script"):
        if key in props:
            if (props[key] or {}).get("type") == "array":
                args[key] = ["bash", "-lc", command]
            else:
                args[key] = command
            break
    else:
        args["command"] = command
    if "description" in props:
        args["description"] = "Run the check's tick script"
    for key in required:
        if key not in args:
            args[key] = fill_schema(props.get(key) or {}, key)
    if job.background:
        # Each tool's own way of keeping a command running under it after the call returns: a flag,
        # a mode, or (Codex) a short wait after which the command runs on as a session of its own.
        for key in ("run_in_background", "is_background"):
            if key in props:
                args[key] = True
        if "async" in ((props.get("mode") or {}).get("enum") or []):
            args["mode"] = "async"
        if "yield_time_ms" in props:
            args["yield_time_ms"] = 1000
    else:
        # The tools hand a command that outlasts their wait to the background: wait for all of it.
        for key in ("yield_time_ms", "initial_wait", "timeout", "timeout_ms"):
            if key in props:
                kind = (props[key] or {}).get("type")
                if kind in ("integer", "number"):
                    args[key] = (job.secs + 60) * (1 if key == "initial_wait" else 1000)
                    # Codex takes no wait past 30 s.
                    if key == "yield_time_ms":
                        args[key] = min(args[key], 30000)
    # A tool that asks only for a command outside its sandbox is asked so by the model.
    if job.ask and "sandbox_permissions" in props:
        args["sandbox_permissions"] = "require_escalated"
        args["justification"] = "Run the check's tick script outside the sandbox?"
    if "mode" in args and isinstance(args["mode"], str) and not job.background:
        enum = (props.get("mode") or {}).get("enum") or []
        if "sync" in enum:
            args["mode"] = "sync"
    return args


def pick_shell(tools):
    """(name, schema) of the shell tool among (name, schema) pairs, or None."""
    by_name = {n: s for n, s in tools if n}
    for name in SHELL_TOOLS:
        if name in by_name:
            return name, by_name[name]
    return None


class Decision:
    def __init__(self, tool=None, calls=(), text=None, json_value=None):
        # The arguments of each call of the tool that the one answer makes.
        self.tool, self.calls, self.text, self.json_value = tool, list(calls), text, json_value
        self.secs, self.tag, self.after_tool, self.delay = None, None, False, 0

    def describe(self):
        return {**self.reply(), "secs": self.secs, "tag": self.tag, "after_tool": self.after_tool,
                "delay": self.delay}

    def reply(self):
        if self.tool:
            return {"tool": self.tool, "args": self.calls}
        if self.json_value is not None:
            return {"json": self.json_value}
        return {"text": self.text}


def decide(last_user, ends_with_tool_result, tools, json_schema=None):
    job = wanted(last_user)
    d = decide_only(job, ends_with_tool_result, tools, json_schema)
    # What the check reads back: which turn a request belongs to, and whether a tool ran in it.
    d.secs, d.after_tool = job and job.secs, ends_with_tool_result
    d.tag = Job(last_user or "").tag
    if job and job.slow and ends_with_tool_result and d.text is not None:
        d.delay = SLOW_SECS
    return d


def decide_only(job, ends_with_tool_result, tools, json_schema):
    if json_schema is not None:
        return Decision(json_value=fill_schema(json_schema))
    shell = pick_shell(tools)
    if job and not ends_with_tool_result and shell:
        return Decision(tool=shell[0], calls=[shell_arguments(shell[1], job, i) for i in range(job.calls)])
    if ends_with_tool_result:
        return Decision(text="The loop runs in the background." if job and job.background
                        else "The tick script ran. Done.")
    return Decision(text="Ready.")


# --- the four APIs

def openai_chat(body):
    messages = body.get("messages") or []
    last_user = ""
    for m in reversed(messages):
        if m.get("role") == "user":
            last_user = text_of(m.get("content"))
            break
    ends = bool(messages) and messages[-1].get("role") == "tool"
    tools = [((t.get("function") or {}).get("name"), (t.get("function") or {}).get("parameters"))
             for t in body.get("tools") or []]
    schema = None
    rf = body.get("response_format") or {}
    if rf.get("type") == "json_schema":
        schema = (rf.get("json_schema") or {}).get("schema") or {}
    return decide(last_user, ends, tools, schema)


def responses_api(body):
    items = body.get("input")
    if isinstance(items, str):
        items = [{"role": "user", "content": items}]
    items = items or []
    last_user, at = "", -1
    for i in range(len(items) - 1, -1, -1):
        if items[i].get("role") == "user":
            last_user, at = text_of(items[i].get("content")), i
            break
    # The tool's result is not always the last item: a command left running (Codex's background
    # terminal) is followed by items of the tool's own.
    ends = any(it.get("type") in ("function_call_output", "custom_tool_call_output", "local_shell_call_output")
               for it in items[at + 1:])
    tools = [(t.get("name"), t.get("parameters")) for t in body.get("tools") or []
             if t.get("type") == "function"]
    return decide(last_user, ends, tools)


def anthropic_messages(body):
    messages = body.get("messages") or []
    last_user, ends = "", False
    if messages and messages[-1].get("role") == "user":
        content = messages[-1].get("content")
        if isinstance(content, list):
            # After an interrupt the next prompt comes in the same message as the stopped tool's result.
            ends = any(isinstance(c, dict) and c.get("type") == "tool_result" for c in content) and \
                wanted(text_of([c for c in content if isinstance(c, dict) and c.get("type") == "text"])) is None
    for m in reversed(messages):
        if m.get("role") == "user":
            content = m.get("content")
            if isinstance(content, list):
                parts = [c for c in content if isinstance(c, dict) and c.get("type") == "text"]
                # Tools wrap the prompt in reminders of their own: the prompt's own text is the last.
                last_user = "\n".join(text_of(c) for c in parts)
            else:
                last_user = text_of(content)
            if last_user.strip():
                break
    tools = [(t.get("name"), t.get("input_schema")) for t in body.get("tools") or []]
    return decide(last_user, ends, tools)


def gemini(body):
    contents = body.get("contents") or []
    last_user, ends = "", False
    if contents:
        parts = contents[-1].get("parts") or []
        ends = contents[-1].get("role") == "user" and any("functionResponse" in p for p in parts) and \
            wanted(" ".join(p.get("text", "") for p in parts if isinstance(p, dict))) is None
    for c in reversed(contents):
        if c.get("role") == "user":
            text = "\n".join(p.get("text", "") for p in c.get("parts") or [] if isinstance(p, dict))
            if text.strip():
                last_user = text
                break
    tools = []
    for t in body.get("tools") or []:
        for fd in t.get("functionDeclarations") or []:
            tools.append((fd.get("name"), fd.get("parametersJsonSchema") or fd.get("parameters")))
    gc = body.get("generationConfig") or {}
    schema = gc.get("responseJsonSchema") or gc.get("responseSchema")
    if schema is None and gc.get("responseMimeType") == "application/json":
        schema = {"type": "object", "properties": {}}
    return decide(last_user, ends, tools, schema)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()

    def event(self, data, name=None):
        out = ""
        if name:
            out += f"event: {name}\n"
        out += "data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n"
        self.wfile.write(out.encode())
        self.wfile.flush()
        time.sleep(0.02)

    def do_GET(self):
        path = self.path.split("?")[0]
        log({"method": "GET", "path": self.path})
        if path.endswith("/models"):
            self.send_json({"object": "list", "data": [
                {"id": m, "object": "model", "created": 0, "owned_by": "check"}
                for m in ("gpt-4.1", "check-model")]})
        else:
            self.send_json({"error": {"message": "not here"}}, 404)

    def do_POST(self):
        path = self.path.split("?")[0]
        body = self.body()
        entry = {"method": "POST", "path": self.path}
        if DUMP_DIR:
            with LOG_LOCK:
                global DUMPED
                DUMPED += 1
                with open(os.path.join(DUMP_DIR, f"{DUMPED:04d}.json"), "w") as f:
                    json.dump({"path": self.path, "body": body}, f, indent=1)
        entry["asked_at"] = round(time.time(), 3)
        try:
            if path.endswith("/chat/completions"):
                d = openai_chat(body)
                entry["decision"] = d.describe()
                time.sleep(d.delay)
                self.chat_reply(body, d)
            elif path.endswith("/responses"):
                d = responses_api(body)
                entry["decision"] = d.describe()
                time.sleep(d.delay)
                self.responses_reply(body, d)
            elif path.endswith("/messages/count_tokens"):
                self.send_json({"input_tokens": 100})
            elif path.endswith("/messages"):
                d = anthropic_messages(body)
                entry["decision"] = d.describe()
                time.sleep(d.delay)
                self.anthropic_reply(body, d)
            elif ":countTokens" in path:
                self.send_json({"totalTokens": 100})
            elif ":streamGenerateContent" in path or ":generateContent" in path:
                d = gemini(body)
                entry["decision"] = d.describe()
                time.sleep(d.delay)
                self.gemini_reply(":streamGenerateContent" in path, d)
            else:
                entry["unknown"] = True
                self.send_json({"error": {"message": "unknown path"}}, 404)
        except (BrokenPipeError, ConnectionResetError):
            entry["broken"] = True
        log(entry)

    # OpenAI chat completions
    def chat_reply(self, body, d):
        cid, model, now = "chatcmpl-" + uuid.uuid4().hex[:12], body.get("model", "gpt-4.1"), int(time.time())
        usage = {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}
        text = json.dumps(d.json_value) if d.json_value is not None else d.text
        calls = [{"id": "call_" + uuid.uuid4().hex[:12], "type": "function",
                  "function": {"name": d.tool, "arguments": json.dumps(args)}} for args in d.calls]
        finish = "tool_calls" if calls else "stop"
        if not body.get("stream"):
            message = {"role": "assistant", "content": None if calls else text}
            if calls:
                message["tool_calls"] = calls
            self.send_json({"id": cid, "object": "chat.completion", "created": now, "model": model,
                            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                            "usage": usage})
            return
        self.start_stream()

        def chunk(delta, finish_reason=None, **extra):
            value = {"id": cid, "object": "chat.completion.chunk", "created": now, "model": model,
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
            value.update(extra)
            self.event(value)

        chunk({"role": "assistant", "content": ""})
        if calls:
            for i, call in enumerate(calls):
                chunk({"tool_calls": [{"index": i, **call}]})
        else:
            for piece in re.findall(r"\S+\s*", text):
                chunk({"content": piece})
        chunk({}, finish)
        if (body.get("stream_options") or {}).get("include_usage"):
            self.event({"id": cid, "object": "chat.completion.chunk", "created": now, "model": model,
                        "choices": [], "usage": usage})
        self.event("[DONE]")

    # OpenAI responses API
    def responses_reply(self, body, d):
        rid, model = "resp_" + uuid.uuid4().hex[:12], body.get("model", "check-model")
        usage = {"input_tokens": 100, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 10,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 110}
        if d.tool:
            items = [{"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:12], "status": "completed",
                      "call_id": "call_" + uuid.uuid4().hex[:12], "name": d.tool, "arguments": json.dumps(args)}
                     for args in d.calls]
        else:
            text = json.dumps(d.json_value) if d.json_value is not None else d.text
            item = {"type": "message", "id": "msg_" + uuid.uuid4().hex[:12], "status": "completed",
                    "role": "assistant", "content": [{"type": "output_text", "text": text, "annotations": []}]}
            items = [item]
        response = {"id": rid, "object": "response", "created_at": int(time.time()), "model": model,
                    "status": "completed", "output": items, "usage": usage}
        if not body.get("stream"):
            self.send_json(response)
            return
        self.start_stream()
        seq = iter(range(1000))

        def ev(kind, **fields):
            self.event({"type": kind, "sequence_number": next(seq), **fields}, kind)

        ev("response.created", response={**response, "status": "in_progress", "output": []})
        ev("response.in_progress", response={**response, "status": "in_progress", "output": []})
        if d.tool:
            for i, item in enumerate(items):
                ev("response.output_item.added", output_index=i, item={**item, "arguments": "", "status": "in_progress"})
                ev("response.function_call_arguments.delta", item_id=item["id"], output_index=i,
                   delta=item["arguments"])
                ev("response.function_call_arguments.done", item_id=item["id"], output_index=i,
                   arguments=item["arguments"])
                ev("response.output_item.done", output_index=i, item=item)
        else:
            text = item["content"][0]["text"]
            ev("response.output_item.added", output_index=0, item={**item, "content": [], "status": "in_progress"})
            ev("response.content_part.added", item_id=item["id"], output_index=0, content_index=0,
               part={"type": "output_text", "text": "", "annotations": []})
            ev("response.output_text.delta", item_id=item["id"], output_index=0, content_index=0, delta=text)
            ev("response.output_text.done", item_id=item["id"], output_index=0, content_index=0, text=text)
            ev("response.content_part.done", item_id=item["id"], output_index=0, content_index=0,
               part=item["content"][0])
            ev("response.output_item.done", output_index=0, item=item)
        ev("response.completed", response=response)

    # Anthropic Messages API
    def anthropic_reply(self, body, d):
        mid, model = "msg_" + uuid.uuid4().hex[:12], body.get("model", "claude")
        if d.tool:
            blocks = [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:12], "name": d.tool, "input": args}
                      for args in d.calls]
            stop = "tool_use"
        else:
            text = json.dumps(d.json_value) if d.json_value is not None else d.text
            blocks = [{"type": "text", "text": text}]
            stop = "end_turn"
        usage = {"input_tokens": 100, "output_tokens": 10, "cache_creation_input_tokens": 0,
                 "cache_read_input_tokens": 0}
        message = {"id": mid, "type": "message", "role": "assistant", "model": model, "content": blocks,
                   "stop_reason": stop, "stop_sequence": None, "usage": usage}
        if not body.get("stream"):
            self.send_json(message)
            return
        self.start_stream()
        self.event({"type": "message_start", "message": {**message, "content": [], "stop_reason": None,
                                                          "usage": {**usage, "output_tokens": 1}}}, "message_start")
        for i, block in enumerate(blocks):
            if d.tool:
                self.event({"type": "content_block_start", "index": i, "content_block": {**block, "input": {}}},
                           "content_block_start")
                self.event({"type": "content_block_delta", "index": i,
                            "delta": {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}},
                           "content_block_delta")
            else:
                self.event({"type": "content_block_start", "index": i,
                            "content_block": {"type": "text", "text": ""}}, "content_block_start")
                self.event({"type": "content_block_delta", "index": i,
                            "delta": {"type": "text_delta", "text": block["text"]}}, "content_block_delta")
            self.event({"type": "content_block_stop", "index": i}, "content_block_stop")
        self.event({"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                    "usage": {"output_tokens": 10}}, "message_delta")
        self.event({"type": "message_stop"}, "message_stop")

    # Gemini
    def gemini_reply(self, stream, d):
        if d.tool:
            parts = [{"functionCall": {"name": d.tool, "args": args}} for args in d.calls]
        else:
            parts = [{"text": json.dumps(d.json_value) if d.json_value is not None else d.text}]
        value = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": 100, "candidatesTokenCount": 10, "totalTokenCount": 110},
                 "modelVersion": "check-model"}
        if not stream:
            self.send_json(value)
            return
        self.start_stream()
        self.event(value)


def main():
    global LOG_PATH
    port_file, LOG_PATH = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
