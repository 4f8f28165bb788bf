"""The workload that the benchmark and the profile-guided build share: the
prompt templates, the variables they render with, and the large templates
built from them. Nothing here needs Jinja2 or zuvlang."""

from __future__ import annotations

from pathlib import Path

TEMPLATES = Path(__file__).resolve().parent / "templates"

MB = 1_000_000
LARGE_SIZES = (1 * MB, 10 * MB)
THREAD_TEMPLATE_BYTES = 100_000


# --------------------------------------------------------------------------
# Data shared by both engines

ORDER_ITEMS = [
    ("Cast iron pan 28 cm", 49.9, "delivered"),
    ("Linen tea towels, set of 3", 18.5, "delivered"),
    ("Enamel casserole 4 l", 89.99, "shipped"),
    ("Chef's knife 20 cm", 64.25, "processing"),
    ("Espresso machine", 249.99, "delayed"),
    ("Bamboo cutting board", 22.49, "delivered"),
    ("Cotton apron", 15.75, "returned"),
    ("Stand mixer bowl", 39.95, "shipped"),
    ("Glass storage jars, set of 6", 27.3, "delivered"),
    ("Kettle 1.7 l", 54.6, "processing"),
]

CUSTOMER = {
    "name": "Jordan Lee",
    "tier": "gold",
    "vip": True,
    "since": "2019-03-14",
    "language": "English",
    "open_tickets": 2,
}

MEDIUM_VARS = {
    "customer": CUSTOMER,
    "orders": [
        {"id": f"NW-{48210 + i}", "item": item, "qty": i % 3 + 1, "price": price, "status": status}
        for i, (item, price, status) in enumerate(ORDER_ITEMS)
    ],
    "sla_hours": 4,
    "ticket_id": "T-99120",
    "request": "My espresso machine was supposed to arrive last week. Where is it, and can I still cancel?",
}

SMALL_VARS = {
    "assistant": "Ada",
    "company": "Northwind Store",
    "today": "2025-03-14",
    "user_name": "Jordan Lee",
    "language": "English",
    "plan": "Plus",
}

CHAT_VARS = {
    "language": "English",
    "customer": {"vip": True},
    "history": [
        {"role": "user", "content": "Hi, I ordered an espresso machine two weeks ago."},
        {"role": "assistant", "content": "Hello Jordan! I see order NW-48214. It is delayed at the carrier."},
        {"role": "user", "content": "Delayed how long? I need it by Friday."},
        {"role": "assistant", "content": "The carrier expects delivery on Thursday. I will watch it for you."},
        {"role": "user", "content": "And if it does not arrive by Thursday?"},
        {"role": "assistant", "content": "Then I open an investigation and offer a replacement or a refund."},
    ],
    "question": "Please cancel it if it is not here by Thursday evening.",
}

CHATML_START, CHATML_END = "<|im_start|>", "<|im_end|>"


def read(path: Path) -> str:
    return path.read_text(encoding="utf-8")


def size_of(text: str) -> int:
    return len(text.encode("utf-8"))


# --------------------------------------------------------------------------
# Building the templates


def medium_parts(ext: str) -> tuple[str, str]:
    return read(TEMPLATES / f"medium.head.{ext}"), read(TEMPLATES / f"medium.body.{ext}")


def repeat_medium(ext: str, target: int, copies: int | None = None, intro: str = "") -> tuple[str, int]:
    """The medium template with its body repeated to about `target` bytes,
    `intro` between the head and the first body.

    The helpers and the frontmatter stay once at the top: a second `@define`
    of the same name would be a name collision.
    """
    head, body = medium_parts(ext)
    if copies is None:
        copies = max(1, round((target - size_of(head)) / size_of(body)))
    return head + intro + body * copies, copies


def thread_template(index: int) -> str:
    """The ~100 KB template of thread (or process) `index`: the medium one
    repeated, with a line of its own so that no two are equal."""
    intro = f"Session {index}: thread-local variant of the prompt.\n\n"
    return repeat_medium("zuv", THREAD_TEMPLATE_BYTES, intro=intro)[0]


WORDS = (
    "the order customer delivery return refund policy carrier parcel warehouse answer colleague "
    "kitchen appliance kettle pan linen towel invoice address payment method business day "
    "replacement investigation support request friendly short precise always never please "
    "within after before because when while product care sheet item packaging photo damaged"
).split()

# A handful of interpolations scattered through the plain Markdown text.
PLAIN_SLOTS = ["{{ customer.name }}", "{{ ticket_id }}", "{{ customer.language }}", "{{ sla_hours }}"]


def plain_markdown(target: int) -> str:
    """Deterministic Markdown prose of about `target` bytes: headings,
    paragraphs, bullet lists and code fences, with eight interpolations."""
    seed = 12345
    out: list[str] = []
    size = 0
    section = 0
    slots_left = 8
    next_slot_at = target // 9
    while size < target:
        section += 1
        parts = [f"## Section {section}: notes on handling requests\n\n"]
        for para in range(4):
            words = []
            for _ in range(60):
                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                words.append(WORDS[seed % len(WORDS)])
            words[0] = words[0].capitalize()
            lines = [" ".join(words[i:i + 15]) for i in range(0, 60, 15)]
            parts.append("\n".join(lines) + ".\n\n")
            if para == 1:
                parts.append("- check the order number first\n- then the delivery status\n- then the policy\n\n")
        if section % 7 == 0:
            parts.append("```text\nstatus: delivered | shipped | delayed | returned\n```\n\n")
        chunk = "".join(parts)
        if slots_left and size + len(chunk) >= next_slot_at:
            chunk += f"Ticket owner: {PLAIN_SLOTS[slots_left % len(PLAIN_SLOTS)]}.\n\n"
            slots_left -= 1
            next_slot_at += target // 9
        out.append(chunk)
        size += len(chunk)
    return "".join(out)


def virtual_modules(ext: str) -> dict[str, str]:
    root = TEMPLATES / f"virtual_{ext}"
    return {p.relative_to(root).as_posix(): read(p) for p in sorted(root.rglob(f"*.{ext}"))}
