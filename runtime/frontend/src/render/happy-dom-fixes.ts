// For tests only, loaded before every test file (vitest.config.ts).
//
// happy-dom's NodeIterator is a TreeWalker: it never yields
// its root and loses its place when the node it stands on is removed, which
// is exactly what a sanitizer does to what it drops. DOMPurify walks with a
// NodeIterator, so under happy-dom it would skip the node after each one it
// removes. This installs an iterator that follows the DOM standard's rules for
// the walks DOMPurify makes (forward, with removals of the current node).

import { PropertySymbol } from "happy-dom";

const FILTER_ACCEPT = 1;

function following(node: Node, root: Node): Node | null {
  if (node.firstChild) return node.firstChild;
  for (let at: Node | null = node; at && at !== root; at = at.parentNode) {
    if (at.nextSibling) return at.nextSibling;
  }
  return null;
}

function preceding(node: Node, root: Node): Node | null {
  if (node === root) return null;
  let at = node.previousSibling;
  if (!at) return node.parentNode;
  while (at.lastChild) at = at.lastChild;
  return at;
}

class StandardNodeIterator {
  private reference: Node;
  private before = true;
  private anchor: Node | null = null;

  constructor(
    readonly root: Node,
    readonly whatToShow = 0xffffffff,
    readonly filter: NodeFilter | null = null,
  ) {
    this.reference = root;
  }

  get referenceNode(): Node {
    return this.reference;
  }

  get pointerBeforeReferenceNode(): boolean {
    return this.before;
  }

  nextNode(): Node | null {
    if (this.reference !== this.root && !this.root.contains(this.reference)) {
      // The node we stood on was removed: stand on the one before it.
      this.reference = this.anchor && this.root.contains(this.anchor) ? this.anchor : this.root;
      this.before = false;
    }
    for (;;) {
      const candidate = this.before ? this.reference : following(this.reference, this.root);
      this.before = false;
      if (!candidate) return null;
      this.reference = candidate;
      this.anchor = preceding(candidate, this.root);
      if (this.accepts(candidate)) return candidate;
    }
  }

  previousNode(): Node | null {
    throw new Error("not needed by the tests");
  }

  detach(): void {}

  private accepts(node: Node): boolean {
    if (((this.whatToShow >>> (node.nodeType - 1)) & 1) === 0) return false;
    if (!this.filter) return true;
    const verdict = typeof this.filter === "function" ? this.filter(node) : this.filter.acceptNode(node);
    return verdict === FILTER_ACCEPT;
  }
}

function createNodeIterator(root: Node, whatToShow?: number, filter?: NodeFilter | null): NodeIterator {
  return new StandardNodeIterator(root, whatToShow, filter ?? null) as unknown as NodeIterator;
}

function installNodeIterator(): void {
  // The window's documents may descend from a class other than the global
  // Document: patch the class that defines the method.
  let owner: object | null = Object.getPrototypeOf(document);
  while (owner && !Object.prototype.hasOwnProperty.call(owner, "createNodeIterator")) {
    owner = Object.getPrototypeOf(owner);
  }
  for (const target of new Set([owner, Document.prototype])) {
    if (target) Object.defineProperty(target, "createNodeIterator", { value: createNodeIterator, configurable: true });
  }
}

// DOMPurify reads nodes through getters it takes once from Node.prototype and
// Element.prototype, as the DOM standard defines them there. happy-dom
// defines some of them again on subclasses (an element's nodeName, for one),
// so the base getter answers wrongly for those nodes. Make each base member
// defer to the most derived definition the node's own class has.
function deferToSubclass(base: object, name: string): void {
  const original = Object.getOwnPropertyDescriptor(base, name);
  if (!original) return;
  const derived = (self: object): PropertyDescriptor | undefined => {
    for (let at = Object.getPrototypeOf(self); at && at !== base; at = Object.getPrototypeOf(at)) {
      const own = Object.getOwnPropertyDescriptor(at, name);
      if (own) return own;
    }
    return undefined;
  };
  if (original.get) {
    const get = original.get;
    Object.defineProperty(base, name, {
      ...original,
      get(this: object) {
        const own = derived(this);
        return (own?.get ?? get).call(this);
      },
    });
  } else if (typeof original.value === "function") {
    const method = original.value as (...args: unknown[]) => unknown;
    Object.defineProperty(base, name, {
      ...original,
      value(this: object, ...args: unknown[]) {
        const own = derived(this);
        const chosen = typeof own?.value === "function" ? (own.value as typeof method) : method;
        return chosen.apply(this, args);
      },
    });
  }
}

const NODE_MEMBERS = ["nodeName", "nodeType", "ownerDocument", "childNodes", "nextSibling", "parentNode", "removeChild"];
const ELEMENT_MEMBERS = ["attributes", "childNodes", "nextSibling", "parentNode", "closest", "removeAttributeNode", "removeChild", "shadowRoot"];

// happy-dom registers a MutationObserver's delivery with each node it watches
// as a closure held only through a WeakRef, so the first full collection after
// observe() can take it and the observer then hears nothing more. Hold each
// closure for as long as its registration lives (the observer keeps that until
// it disconnects).
type Registration = { callback: WeakRef<(record: MutationRecord) => void> };
const heldDeliveries = new WeakMap<Registration, (record: MutationRecord) => void>();

function holdObserverDeliveries(): void {
  const observe = PropertySymbol.observeMutations;
  const prototype = Node.prototype as unknown as Record<symbol, (registration: Registration) => void>;
  const original = prototype[observe];
  if (typeof original !== "function") return;
  prototype[observe] = function (this: Node, registration: Registration) {
    const delivery = registration.callback.deref();
    if (delivery && !heldDeliveries.has(registration)) heldDeliveries.set(registration, delivery);
    return original.call(this, registration);
  };
}

type HappyWindow = { happyDOM?: { settings?: { disableJavaScriptEvaluation?: boolean } } };

// Only under happy-dom (a test file may run in plain Node instead).
const happyDOM = typeof window === "undefined" ? undefined : (window as unknown as HappyWindow).happyDOM;
if (happyDOM) {
  installNodeIterator();
  holdObserverDeliveries();
  for (const name of NODE_MEMBERS) deferToSubclass(Node.prototype, name);
  for (const name of ELEMENT_MEMBERS) deferToSubclass(Element.prototype, name);
  // A browser never runs the scripts of a document made by DOMParser;
  // happy-dom does, unless told not to run any.
  if (happyDOM.settings) happyDOM.settings.disableJavaScriptEvaluation = true;
}
