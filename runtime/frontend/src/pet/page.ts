// The pet window's page: the selected pet drawn from its atlas with the
// animation its state calls for, the notifications beside it, the drag, and
// the hit areas through which alone the window takes the pointer.
import {
  animationFor,
  animationForPhase,
  readPetMessage,
  type LoadedPet,
  type PetAnimation,
  type PetMessage,
  type PetNotification,
  type PetPhase,
  type PetPlacement,
} from "../pet-format.mjs";
import { Animator, type AnimatorClock } from "./animator";
import type { PetRect, PetRequests } from "../api/pet";
import { DragSession } from "./drag";
import { hitbox, spriteBox } from "./geometry";

export interface PetPort {
  request<M extends keyof PetRequests>(method: M, args: PetRequests[M]["args"]): Promise<PetRequests[M]["value"]>;
  listen(fn: (payload: unknown) => void): () => void;
  startWindowDrag(): Promise<unknown>;
}

const PHASE_LABELS: Record<PetPhase, string> = {
  running: "Working",
  waiting: "Waiting for you",
  done: "Done",
  failed: "Failed",
};
/** The active notification and at most this many others show. */
const OTHERS_SHOWN = 2;
/** How far a press must move before it is a drag and not a click. */
const DRAG_THRESHOLD = 4;
/** Within this distance of the sprite's centre, per unit of size, the pet waves. */
const WAVE_DISTANCE = 110;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function warn(what: string, error: unknown): void {
  console.warn(`Pet window: ${what}:`, error instanceof Error ? error.message : error);
}

export class PetPage {
  private pet: LoadedPet | null = null;
  private notification: PetNotification | null = null;
  private notifications: PetNotification[] = [];
  private nativeDrag = false;
  private placement: PetPlacement = { side: "right", vertical: "bottom" };
  private size = 1;
  private near = false;
  private menuOpen = false;
  private hovered = new Set<Element>();
  private interactive = false;
  private sentHitboxes = "";
  private drag: { session: DragSession | null; startX: number; startY: number; lastX: number; direction: number } | null = null;
  private swallowClick = false;
  private fullStateSeen = false;
  private layoutQueued = false;
  private bubblesKey = "";
  private announced = "";

  private readonly stage = element("div", "pet-stage");
  private readonly bubbles = element("section", "pet-bubbles");
  private readonly status = element("div", "pet-status");
  private readonly box = element("div", "pet-box");
  private readonly sprite = element("button", "pet-sprite");
  private readonly menuButton = element("button", "pet-menu-button", "⋯");
  private readonly menu = element("div", "pet-menu");
  private readonly turnOff = element("button", "pet-menu-item", "Turn off pet");
  private readonly animator: Animator;

  constructor(
    private readonly root: HTMLElement,
    private readonly port: PetPort,
    clock?: AnimatorClock,
  ) {
    this.animator = new Animator((animation, frame) => this.drawFrame(animation, frame), clock);
    this.build();
  }

  /** Reads the state, then follows the engine's messages. */
  async start(): Promise<void> {
    this.port.listen((payload) => this.receive(payload, true));
    document.addEventListener("visibilitychange", () => this.animator.setHidden(document.hidden));
    this.animator.setHidden(document.hidden);
    window.addEventListener("resize", () => this.queueLayout());
    try {
      const state = await this.port.request("state", {});
      // A full state that came meanwhile is newer than this answer.
      if (!this.fullStateSeen) this.receive(state, false);
    } catch (error) {
      // Locked or not ready: the engine sends the full state once it is.
      warn("the state is not available yet", error);
    }
  }

  private build(): void {
    this.bubbles.setAttribute("aria-label", "Notifications");
    // One polite line says when the active notification changes phase; the
    // bubbles themselves stay quiet while their excerpt follows the answer.
    this.status.setAttribute("role", "status");
    this.sprite.type = "button";
    this.sprite.title = "Open the chat";
    this.menuButton.type = "button";
    this.menuButton.setAttribute("aria-label", "Pet menu");
    this.menuButton.setAttribute("aria-haspopup", "menu");
    this.menuButton.setAttribute("aria-expanded", "false");
    this.menu.setAttribute("role", "menu");
    this.menu.setAttribute("aria-label", "Pet");
    this.menu.hidden = true;
    this.turnOff.type = "button";
    this.turnOff.setAttribute("role", "menuitem");
    this.menu.append(this.turnOff);
    this.box.append(this.sprite, this.menuButton, this.menu);
    this.stage.append(this.bubbles, this.box, this.status);
    this.stage.hidden = true;
    this.root.replaceChildren(this.stage);

    this.sprite.addEventListener("pointerdown", (event) => this.pressed(event));
    this.sprite.addEventListener("pointermove", (event) => this.moved(event));
    this.sprite.addEventListener("pointerup", (event) => this.released(event, false));
    this.sprite.addEventListener("pointercancel", (event) => this.released(event, true));
    this.sprite.addEventListener("click", () => {
      if (this.swallowClick) {
        this.swallowClick = false;
        return;
      }
      this.open(undefined);
    });
    this.menuButton.addEventListener("click", () => this.setMenu(!this.menuOpen));
    this.turnOff.addEventListener("click", () => {
      this.setMenu(false);
      this.port.request("disable", {}).catch((error: unknown) => warn("turning the pet off failed", error));
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && this.menuOpen) {
        this.setMenu(false);
        this.menuButton.focus();
      }
    });
    document.addEventListener("pointerdown", (event) => {
      if (this.menuOpen && !this.box.contains(event.target as Node)) this.setMenu(false);
    });
    for (const part of [this.box, this.bubbles]) {
      part.addEventListener("pointerenter", () => this.hover(part, true));
      part.addEventListener("pointerleave", () => this.hover(part, false));
    }
  }

  // -- messages --------------------------------------------------------

  private receive(payload: unknown, pushed: boolean): void {
    let message: PetMessage;
    try {
      message = readPetMessage(payload);
    } catch (error) {
      warn("a pet message was passed over", error);
      return;
    }
    if (pushed && message.kind === "state" && message.pet) this.fullStateSeen = true;
    this.apply(message);
  }

  private apply(message: PetMessage): void {
    switch (message.kind) {
      case "state": {
        const newSheet = message.pet && message.pet.atlas.url !== this.pet?.atlas.url;
        const newPet = message.pet && (newSheet || message.pet.manifest.id !== this.pet?.manifest.id);
        if (message.pet) this.pet = message.pet;
        const before = this.notification;
        this.notification = message.notification;
        this.notifications = message.notifications;
        if (message.nativeDrag !== undefined) this.nativeDrag = message.nativeDrag;
        if (message.placement) this.placement = message.placement;
        if (message.size !== undefined) this.size = message.size;
        if (this.pet) this.sprite.setAttribute("aria-label", this.pet.manifest.displayName);
        if (newSheet && this.pet) this.sprite.style.backgroundImage = `url("${this.pet.atlas.url}")`;
        this.announce();
        const changed =
          before?.chatId !== this.notification?.chatId || before?.phase !== this.notification?.phase || before?.messageId !== this.notification?.messageId;
        this.chooseAnimation(Boolean(newPet) || changed);
        break;
      }
      case "cursor": {
        const distance = Math.hypot(message.cursor.x, message.cursor.y);
        const near = distance <= WAVE_DISTANCE * this.size;
        if (near !== this.near) {
          this.near = near;
          this.chooseAnimation(near);
        }
        return;
      }
      case "size":
        this.size = message.size;
        break;
      case "placement":
        this.placement = message.placement;
        break;
    }
    this.queueLayout();
  }

  // -- drawing ---------------------------------------------------------

  private chooseAnimation(restart: boolean): void {
    if (!this.pet) {
      this.animator.play(null);
      return;
    }
    let name: string;
    if (this.drag?.session) name = this.drag.direction < 0 ? "running-left" : this.drag.direction > 0 ? "running-right" : "held";
    else if (this.notification) name = animationForPhase(this.notification.phase);
    else if (this.near) name = "waving";
    else name = "idle";
    this.animator.play(animationFor(this.pet.layout, name), restart);
  }

  private drawFrame(animation: PetAnimation, frame: number): void {
    const pet = this.pet;
    if (!pet) return;
    // The sheet is drawn at half its size times the pet's size, so a cell
    // of 192 x 208 fills the 96 x 104 sprite box at size 1.
    const scale = this.size / 2;
    this.sprite.style.backgroundSize = `${pet.layout.width * scale}px ${pet.layout.height * scale}px`;
    this.sprite.style.backgroundPosition = `${-frame * pet.layout.cellWidth * scale}px ${-animation.row * pet.layout.cellHeight * scale}px`;
    this.sprite.dataset.animation = animation.name;
    this.sprite.dataset.frame = String(frame);
  }

  private announce(): void {
    const active = this.notification;
    const text = active ? `${active.chatName}: ${PHASE_LABELS[active.phase]}` : "";
    if (text === this.announced) return;
    this.announced = text;
    this.status.textContent = text;
  }

  private renderBubbles(): void {
    const key = JSON.stringify([this.notification, this.notifications, this.placement.vertical]);
    if (key === this.bubblesKey) return;
    this.bubblesKey = key;
    const shown: PetNotification[] = [];
    if (this.notification) shown.push(this.notification);
    const others = this.notifications.filter((candidate) => candidate.chatId !== this.notification?.chatId).reverse();
    shown.push(...others.slice(0, OTHERS_SHOWN));
    const hidden = others.length - Math.min(others.length, OTHERS_SHOWN);
    const items: HTMLElement[] = shown.map((notification, index) => this.bubble(notification, index === 0 && notification === this.notification));
    if (hidden > 0) items.push(element("p", "pet-more", `${hidden} more`));
    // Nearest the pet comes first: above a pet at the bottom the list reads upwards.
    if (this.placement.vertical === "bottom") items.reverse();
    this.bubbles.replaceChildren(...items);
    this.bubbles.hidden = items.length === 0;
  }

  private bubble(notification: PetNotification, active: boolean): HTMLElement {
    const button = element("button", active ? "pet-bubble pet-bubble-active" : "pet-bubble");
    button.type = "button";
    button.dataset.phase = notification.phase;
    button.dataset.chatId = notification.chatId;
    const phase = PHASE_LABELS[notification.phase];
    const title = element("span", "pet-bubble-title", notification.chatName);
    const where = element("span", "pet-bubble-project", notification.projectName);
    const status = element("span", "pet-bubble-phase", phase);
    const head = element("span", "pet-bubble-head");
    head.append(title, where);
    button.append(head, status);
    if (active && notification.excerpt) button.append(element("span", "pet-bubble-excerpt", notification.excerpt));
    if (notification.seen === false) {
      button.classList.add("pet-bubble-unseen");
      button.append(element("span", "pet-bubble-dot"));
    }
    // The bubble's name is what it shows: the chat, its project, the phase
    // and the excerpt.
    button.addEventListener("click", () => this.open(notification.chatId));
    return button;
  }

  private queueLayout(): void {
    if (this.layoutQueued) return;
    this.layoutQueued = true;
    requestAnimationFrame(() => {
      this.layoutQueued = false;
      this.layout();
    });
  }

  private layout(): void {
    const pet = this.pet;
    this.stage.hidden = !pet;
    if (!pet) {
      this.sendHitboxes([]);
      return;
    }
    const sprite = spriteBox(this.placement, this.size, window.innerHeight);
    const place = (node: HTMLElement, box: PetRect) => {
      node.style.left = `${box.x}px`;
      node.style.top = `${box.y}px`;
      node.style.width = `${box.width}px`;
      node.style.height = `${box.height}px`;
    };
    place(this.box, sprite);
    this.stage.dataset.side = this.placement.side;
    this.stage.dataset.vertical = this.placement.vertical;
    // The bubbles stand over or under the pet, on its side of the window.
    const bubbles = this.bubbles.style;
    bubbles.left = this.placement.side === "left" ? `${sprite.x}px` : "";
    bubbles.right = this.placement.side === "right" ? `${window.innerWidth - sprite.x - sprite.width}px` : "";
    bubbles.top = this.placement.vertical === "top" ? `${sprite.y + sprite.height + 8}px` : "";
    bubbles.bottom = this.placement.vertical === "bottom" ? `${window.innerHeight - sprite.y + 8}px` : "";
    const animation = this.animator.current;
    if (animation) {
      // A new size redraws the current frame at its new scale.
      const frame = Number(this.sprite.dataset.frame ?? "0");
      this.drawFrame(animationFor(pet.layout, animation), frame);
    }
    this.renderBubbles();
    this.reportHitboxes();
  }

  // -- the pointer -----------------------------------------------------

  private reportHitboxes(): void {
    // The menu's button stands a little over the sprite's corner.
    const pet = this.box.getBoundingClientRect();
    const button = this.menuButton.getBoundingClientRect();
    const boxes = [
      {
        left: Math.min(pet.left, button.left),
        top: Math.min(pet.top, button.top),
        right: Math.max(pet.right, button.right),
        bottom: Math.max(pet.bottom, button.bottom),
      },
    ];
    if (!this.bubbles.hidden) boxes.push(this.bubbles.getBoundingClientRect());
    if (!this.menu.hidden) boxes.push(this.menu.getBoundingClientRect());
    this.sendHitboxes(boxes.map(hitbox).filter((rect): rect is PetRect => rect !== null));
  }

  private sendHitboxes(rects: PetRect[]): void {
    const key = JSON.stringify(rects);
    if (key === this.sentHitboxes) return;
    this.sentHitboxes = key;
    this.port.request("hitboxes", { rects }).catch((error: unknown) => {
      this.sentHitboxes = "";
      warn("the hit areas were not taken", error);
    });
  }

  private hover(part: Element, inside: boolean): void {
    if (inside) this.hovered.add(part);
    else this.hovered.delete(part);
    this.updateInteractive();
  }

  private updateInteractive(): void {
    const active = this.hovered.size > 0 || this.menuOpen || this.drag?.session != null;
    if (active === this.interactive || this.nativeDrag) return;
    this.interactive = active;
    this.port.request("interactive", { active }).catch((error: unknown) => warn("the pointer was not taken", error));
  }

  private setMenu(open: boolean): void {
    this.menuOpen = open;
    this.menu.hidden = !open;
    this.menuButton.setAttribute("aria-expanded", String(open));
    this.box.classList.toggle("pet-box-menu", open);
    if (open) this.turnOff.focus();
    this.reportHitboxes();
    this.updateInteractive();
  }

  private open(chatId: string | undefined): void {
    this.port.request("open", chatId === undefined ? {} : { chatId }).catch((error: unknown) => warn("the chat did not open", error));
  }

  private pressed(event: PointerEvent): void {
    if (event.button !== 0 || !this.pet) return;
    this.sprite.setPointerCapture(event.pointerId);
    this.drag = { session: null, startX: event.screenX, startY: event.screenY, lastX: event.screenX, direction: 0 };
  }

  private moved(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    if (!drag.session) {
      if (Math.hypot(event.screenX - drag.startX, event.screenY - drag.startY) < DRAG_THRESHOLD) return;
      drag.session = new DragSession({
        start: () => this.port.request("drag-start", {}),
        move: () => this.port.request("drag-move", {}),
        end: () => this.port.request("drag-end", {}),
        native: () => this.port.startWindowDrag(),
        failed: (method, error) => warn(`${method} failed`, error),
      });
      this.stage.classList.add("pet-dragging");
      this.updateInteractive();
    } else {
      drag.session.move();
    }
    const dx = event.screenX - drag.lastX;
    drag.lastX = event.screenX;
    const direction = Math.abs(dx) < 1 ? drag.direction : Math.sign(dx);
    if (direction !== drag.direction) {
      drag.direction = direction;
      this.chooseAnimation(false);
    } else if (drag.direction === 0 && this.animator.current !== "held") {
      this.chooseAnimation(false);
    }
  }

  private released(event: PointerEvent, cancelled: boolean): void {
    const drag = this.drag;
    if (!drag) return;
    this.drag = null;
    if (this.sprite.hasPointerCapture(event.pointerId)) this.sprite.releasePointerCapture(event.pointerId);
    if (!drag.session) return;
    // A drag is no click, even when it ends over the pet: the click that
    // follows this release in the same dispatch is passed over.
    if (!cancelled) {
      this.swallowClick = true;
      window.setTimeout(() => (this.swallowClick = false), 0);
    }
    this.stage.classList.remove("pet-dragging");
    void drag.session.end().then(() => {
      this.updateInteractive();
      this.chooseAnimation(true);
    });
  }
}
