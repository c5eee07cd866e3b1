// Notification rules: kept by the core as free JSON objects and handed back; nothing applies them.
// A new rule and a switched one are both written whole through set_notification_rule.
import { useEffect, useState } from "preact/hooks";

import { deleteNotificationRule, getNotificationRules, setNotificationRule } from "../commands";
import type { Rule } from "../records";
import { Dialog } from "./dialog";

export const CONDITIONS: ReadonlyArray<[string, string]> = [
  ["from_folder", "From folder"],
  ["from_contact", "From contact"],
  ["contains_keyword", "Contains keyword"],
  ["time_of_day", "Time of day"],
  ["mentioned", "@mentioned"],
];
export const ACTIONS: ReadonlyArray<[string, string]> = [
  ["notify_urgent", "Notify (urgent)"],
  ["notify_normal", "Notify (normal)"],
  ["silent", "Silent"],
  ["mute", "Mute"],
];

function label(table: ReadonlyArray<[string, string]>, value: unknown): string {
  return table.find(([v]) => v === value)?.[1] ?? String(value ?? "");
}

export function RulesPanel({ onClose }: { onClose: () => void }) {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [form, setForm] = useState(false);
  const [condition, setCondition] = useState("contains_keyword");
  const [value, setValue] = useState("");
  const [action, setAction] = useState("notify_normal");

  const reload = () =>
    getNotificationRules().then(
      (list) => setRules(Array.isArray(list) ? list.filter((r) => r && typeof r === "object") : []),
      () => setRules([]),
    );
  useEffect(() => {
    reload();
  }, []);

  const add = async (e: Event) => {
    e.preventDefault();
    const conditionValue = condition === "mentioned" ? "@" : value.trim();
    if (!conditionValue) return;
    const rule = { action, condition_type: condition, condition_value: conditionValue, enabled: true, id: crypto.randomUUID() };
    try {
      await setNotificationRule(rule);
      setForm(false);
      setValue("");
      reload();
    } catch (err) {
      console.error("Add rule failed:", err);
    }
  };

  const toggle = async (rule: Rule) => {
    const changed = { ...rule, enabled: rule.enabled !== true };
    try {
      await setNotificationRule(changed);
      setRules((list) => (list ?? []).map((r) => (r === rule ? changed : r)));
    } catch (err) {
      console.error("Toggle rule failed:", err);
    }
  };

  const remove = async (rule: Rule) => {
    try {
      await deleteNotificationRule(rule.id);
      setRules((list) => (list ?? []).filter((r) => r !== rule));
    } catch (err) {
      console.error("Delete rule failed:", err);
    }
  };

  return (
    <Dialog title="Notification Rules" onClose={onClose} class="zolv-panel">
      <button type="button" class="zolv-close" aria-label="Close" onClick={onClose}>
        ✕
      </button>
      <p class="zolv-muted">Rules are saved; no part of the app applies them</p>
      {rules !== null && rules.length === 0 && !form && (
        <p class="zolv-muted">No notification rules. Add one to customize notifications.</p>
      )}
      <ul class="zolv-rules">
        {(rules ?? []).map((rule) => (
          <li key={String(rule.id)}>
            <label class="zolv-switch">
              <input type="checkbox" role="switch" checked={rule.enabled === true} onChange={() => toggle(rule)} />
              <span class="zolv-visually-hidden">Enabled</span>
            </label>
            <span class="zolv-rule-text">
              If {label(CONDITIONS, rule.condition_type)}
              {rule.condition_value !== "@" && (
                <>
                  {" = \""}
                  <bdi>{String(rule.condition_value ?? "")}</bdi>
                  {"\""}
                </>
              )}{" "}
              Then: {label(ACTIONS, rule.action)}
            </span>
            <button type="button" class="zolv-icon" title="Delete rule" aria-label="Delete rule" onClick={() => remove(rule)}>
              ✕
            </button>
          </li>
        ))}
      </ul>
      {form ? (
        <form class="zolv-form" onSubmit={add}>
          <h3>New Rule</h3>
          <label>
            <span>If</span>
            <select value={condition} onChange={(e) => setCondition(e.currentTarget.value)}>
              {CONDITIONS.map(([v, l]) => (
                <option value={v} key={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          {condition !== "mentioned" && (
            <input
              aria-label="Value"
              value={value}
              placeholder={condition === "time_of_day" ? "09:00-17:00" : condition === "contains_keyword" ? "keyword" : "value"}
              onInput={(e) => setValue(e.currentTarget.value)}
            />
          )}
          <label>
            <span>Then</span>
            <select value={action} onChange={(e) => setAction(e.currentTarget.value)}>
              {ACTIONS.map(([v, l]) => (
                <option value={v} key={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <div class="zolv-actions">
            <button type="button" class="zolv-button" onClick={() => setForm(false)}>
              Cancel
            </button>
            <button type="submit" class="zolv-button zolv-primary">
              Add Rule
            </button>
          </div>
        </form>
      ) : (
        <button type="button" class="zolv-button" onClick={() => setForm(true)}>
          + Add Rule
        </button>
      )}
    </Dialog>
  );
}
