// Resizable panels: the sidebar and the detail panes of the projects and sessions screens. A panel's
// width is set through the CSSOM (the page's policy admits no style attribute), dragged with the
// splitter beside it, and saved with `view_state_panel_size` when the drag ends, so the next start
// lays the window out as the operator left it.
import { useLayoutEffect, useRef, type RefObject } from 'react';

export type PanelName = 'sidebar' | 'detail';

const kLimits: Record<PanelName, { min: number; max: number }> = {
  sidebar: { min: 180, max: 600 },
  detail: { min: 260, max: 900 },
};

// A saved size outside what the panel can take (an older layout, a hand-edited file) is brought
// within its limits; anything that is no whole number is ignored.
export function panelWidth(name: PanelName, size: unknown): number | undefined {
  if (typeof size !== 'number' || !Number.isInteger(size)) return undefined;
  const { min, max } = kLimits[name];
  return Math.min(max, Math.max(min, size));
}

// The panel's element, kept at the saved width. The width is applied when the element appears (a
// detail pane mounts with its selection) or the saved size changes, never on other renders, so a
// re-render in the middle of a drag does not snap the panel back.
export function usePanel<T extends HTMLElement>(name: PanelName, size: number | undefined): RefObject<T> {
  const ref = useRef<T>(null);
  const applied = useRef<{ element: T | null; size: number | undefined }>({ element: null, size: undefined });
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === applied.current.element && size === applied.current.size) return;
    applied.current = { element, size };
    const width = panelWidth(name, size);
    if (element && width !== undefined) element.style.width = `${width}px`;
  });
  return ref;
}

// The drag handle on the panel's edge. `side` says where the panel lies from the handle: dragging
// away from it widens it.
export function Splitter(props: {
  name: PanelName;
  panel: RefObject<HTMLElement>;
  side: 'left' | 'right';
  onResized: (name: PanelName, size: number) => void;
}) {
  const { name, panel, side, onResized } = props;
  return (
    <div
      className={`splitter splitter-${name}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={`Resize the ${name === 'sidebar' ? 'sidebar' : 'details'}`}
      data-panel={name}
      onPointerDown={(event) => {
        const element = panel.current;
        if (!element) return;
        event.preventDefault();
        const handle = event.currentTarget;
        handle.setPointerCapture(event.pointerId);
        const startX = event.clientX;
        const startWidth = element.getBoundingClientRect().width;
        let width = startWidth;
        const move = (moved: PointerEvent) => {
          const delta = moved.clientX - startX;
          width = panelWidth(name, Math.round(side === 'left' ? startWidth + delta : startWidth - delta)) ?? startWidth;
          element.style.width = `${width}px`;
        };
        const end = () => {
          handle.removeEventListener('pointermove', move);
          handle.removeEventListener('pointerup', end);
          handle.removeEventListener('pointercancel', end);
          if (width !== startWidth) onResized(name, width);
        };
        handle.addEventListener('pointermove', move);
        handle.addEventListener('pointerup', end);
        handle.addEventListener('pointercancel', end);
      }}
    />
  );
}
