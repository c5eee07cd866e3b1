// The stories bar, the "Post Story" dialog and the story viewer. Stories stay on this device.
import { useEffect, useRef, useState } from "preact/hooks";

import { getStories, postStory, viewStory } from "../commands";
import { onPageReset } from "../page-state";
import { usePoller } from "../poll";
import { Dialog, useFocusTrap } from "../panels/dialog";
import { age, initial } from "./format";
import type { StoryEntry } from "../records";

export const STORY_COLOURS = ["#CC1A1D", "#2ECC40", "#0074D9", "#FF851B", "#B10DC9", "#111111"];
export const STORY_MS = 5000;

let cached: StoryEntry[] = [];
onPageReset(() => {
  cached = [];
});

export interface StoryGroup {
  author: string;
  name: string;
  stories: StoryEntry[];
}

// Groups by author in the order each author first appears.
export function groupStories(list: readonly StoryEntry[]): StoryGroup[] {
  const groups = new Map<string, StoryGroup>();
  for (const s of list) {
    let g = groups.get(s.author_peer_id);
    if (!g) {
      g = { author: s.author_peer_id, name: s.author_name || "Unknown", stories: [] };
      groups.set(s.author_peer_id, g);
    }
    g.stories.push(s);
  }
  return [...groups.values()];
}

export function StoriesBar() {
  const [stories, setStories] = useState<StoryEntry[]>(cached);
  const [posting, setPosting] = useState(false);
  const [viewing, setViewing] = useState<StoryGroup | null>(null);
  const poller = useRef<() => void>(() => undefined);

  const load = async (alive: () => boolean = () => true) => {
    const list = await getStories();
    if (alive() && Array.isArray(list)) {
      cached = list;
      setStories(list);
    }
  };
  poller.current = () => {
    load().catch(() => undefined);
  };
  usePoller(load, 30000, [], []);

  const groups = groupStories(stories);
  return (
    <>
      <div class="stories-bar" role="list" aria-label="Stories">
        <div role="listitem">
          <button type="button" class="story-item" onClick={() => setPosting(true)}>
            <span class="story-disc own" aria-hidden="true">
              +
            </span>
            <span class="story-name">Your Story</span>
          </button>
        </div>
        {groups.map((g) => {
          const latest = g.stories[g.stories.length - 1];
          const unviewed = g.stories.some((s) => !s.viewed);
          return (
            <div role="listitem" key={g.author}>
              <button type="button" class="story-item" onClick={() => setViewing(g)}>
                <span class={`story-disc${unviewed ? " unviewed" : ""}`} style={{ background: latest.background_color }} aria-hidden="true">
                  {initial(g.name)}
                </span>
                <bdi class="story-name zolv-ellipsis">{g.name}</bdi>
              </button>
            </div>
          );
        })}
      </div>
      {posting && (
        <PostStory
          onClose={() => setPosting(false)}
          onPosted={() => {
            setPosting(false);
            poller.current();
          }}
        />
      )}
      {viewing && (
        <StoryViewer
          group={viewing}
          onClose={() => {
            setViewing(null);
            poller.current();
          }}
        />
      )}
    </>
  );
}

function PostStory({ onClose, onPosted }: { onClose: () => void; onPosted: () => void }) {
  const [text, setText] = useState("");
  const [colour, setColour] = useState(STORY_COLOURS[0]);
  const post = async () => {
    const content = text.trim();
    if (!content) return;
    try {
      await postStory(content, "text", colour);
      onPosted();
    } catch (e) {
      console.error("Post story failed:", e);
    }
  };
  return (
    <Dialog title="Post Story" onClose={onClose} keepOnOutside>
      <p class="zolv-muted">Stories stay on this device</p>
      <textarea
        data-autofocus
        class="story-text"
        aria-label="Story text"
        maxLength={280}
        placeholder="What's on your mind?"
        style={{ background: colour }}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
      <div class="story-colours" role="radiogroup" aria-label="Background colour">
        {STORY_COLOURS.map((c) => (
          <button
            type="button"
            key={c}
            role="radio"
            aria-checked={c === colour}
            aria-label={c}
            class={`story-colour${c === colour ? " chosen" : ""}`}
            style={{ background: c }}
            onClick={() => setColour(c)}
          />
        ))}
      </div>
      <div class="zolv-actions">
        <button type="button" class="zolv-button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="zolv-button zolv-primary" disabled={!text.trim()} onClick={post}>
          Post
        </button>
      </div>
    </Dialog>
  );
}

export function StoryViewer({ group, onClose }: { group: StoryGroup; onClose: () => void }) {
  const [index, setIndex] = useState(0);
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const box = useFocusTrap(onClose);
  const story = group.stories[index];
  const viewed = useRef(new Set<string>());

  const move = (by: number) => {
    const next = index + by;
    if (next >= group.stories.length) onClose();
    else {
      setIndex(Math.max(0, next));
      setElapsed(0);
    }
  };

  useEffect(() => {
    if (story && !story.viewed && !viewed.current.has(story.story_id)) {
      viewed.current.add(story.story_id);
      viewStory(story.story_id).catch(() => undefined);
    }
  }, [story]);

  useEffect(() => {
    if (paused) return;
    const step = 100;
    const t = setTimeout(() => {
      if (elapsed + step >= STORY_MS) move(1);
      else setElapsed(elapsed + step);
    }, step);
    return () => clearTimeout(t);
  });

  if (!story) return null;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight") move(1);
    else if (e.key === "ArrowLeft") move(-1);
  };
  const onPress = (e: MouseEvent) => {
    setPaused(true);
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const at = (e.clientX - r.left) / r.width;
    if (at < 0.3) move(-1);
    else if (at > 0.7) move(1);
  };
  return (
    <div class="story-viewer" role="dialog" aria-modal="true" aria-label="Story" ref={box} tabIndex={-1} onKeyDown={onKey}>
      <div class="story-progress" aria-hidden="true">
        {group.stories.map((s, i) => (
          <span key={s.story_id} class="story-progress-track">
            <span class="story-progress-fill" style={{ width: `${i < index ? 100 : i > index ? 0 : (elapsed / STORY_MS) * 100}%` }} />
          </span>
        ))}
      </div>
      <div class="story-header">
        <span class="story-disc small" style={{ background: story.background_color }} aria-hidden="true">
          {initial(group.name)}
        </span>
        <bdi class="zolv-ellipsis">{group.name}</bdi>
        <span class="zolv-muted story-age">{age(story.created_at)}</span>
        <button type="button" class="zolv-icon" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div
        class="story-body"
        style={{ background: story.content_type === "image" ? undefined : story.background_color }}
        onMouseDown={onPress}
        onMouseUp={() => setPaused(false)}
        onMouseLeave={() => setPaused(false)}
      >
        {story.content_type === "image" ? <img src={story.content} alt="Story" /> : <p class="story-content">{story.content}</p>}
      </div>
    </div>
  );
}
