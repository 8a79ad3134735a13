// A menu button: the actions of one row or place, out of sight until asked
// for, so that nothing that cannot be taken back sits beside every row.
// The button opens the menu with the focus on its first item; the arrow
// keys, Home and End move between the items, Esc and Tab close it (Esc
// gives the focus back to the button), and a click outside closes it. The
// menu stands over the window (fixed, under its button or above it when
// the window's foot is near), so no scrolling list around the button cuts
// it off; it closes when the window is resized or a list scrolls.
import { useEffect, useRef, useState } from "preact/hooks";

export interface MenuItem {
  label: string;
  /** The item's accessible name, when its words need their place said. */
  name?: string;
  run: () => void;
}

let menus = 0;

export function MenuButton(props: { label: string; items: MenuItem[]; class?: string; text?: string }) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top?: number; bottom?: number; right: number } | null>(null);
  const [id] = useState(() => `menu-${(menus += 1)}`);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const items = () => [...(list.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])];

  useEffect(() => {
    if (!open) return;
    items()[0]?.focus({ preventScroll: true });
    const outside = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && !list.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    const away = (event: Event) => {
      if (!(event.target instanceof Node) || !list.current?.contains(event.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("resize", away);
    document.addEventListener("scroll", away, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("resize", away);
      document.removeEventListener("scroll", away, true);
    };
  }, [open]);

  const toggle = () => {
    const box = button.current?.getBoundingClientRect();
    if (!open && box) {
      const right = Math.max(4, window.innerWidth - box.right);
      // Near the window's foot the menu opens upwards.
      setPlace(box.bottom > window.innerHeight * 0.6 ? { bottom: window.innerHeight - box.top + 4, right } : { top: box.bottom + 4, right });
    }
    setOpen(!open);
  };

  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  };

  const onKey = (event: KeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    const last = all.length - 1;
    const next = { ArrowDown: at >= last ? 0 : at + 1, ArrowUp: at <= 0 ? last : at - 1, Home: 0, End: last }[event.key];
    if (next !== undefined) {
      event.preventDefault();
      all[next]?.focus();
    } else if (event.key === "Escape") {
      // Only the menu closes: not a dialog around it, nor the running turn.
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <span class={props.class ? `menu ${props.class}` : "menu"}>
      <button
        ref={button}
        type="button"
        class="quiet menu-button"
        aria-label={props.label}
        title={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={toggle}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" && !open) {
            event.preventDefault();
            toggle();
          }
        }}
      >
        <span aria-hidden="true">{props.text ?? "⋯"}</span>
      </button>
      {open && (
        <div
          id={id}
          class="menu-list"
          role="menu"
          aria-label={props.label}
          ref={list}
          onKeyDown={onKey}
          style={
            place
              ? {
                  top: place.top === undefined ? "auto" : `${place.top}px`,
                  bottom: place.bottom === undefined ? "auto" : `${place.bottom}px`,
                  right: `${place.right}px`,
                }
              : undefined
          }
        >
          {props.items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              tabIndex={-1}
              aria-label={item.name}
              onClick={() => {
                close(true);
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
