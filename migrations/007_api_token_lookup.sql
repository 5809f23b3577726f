-- API tokens are presented before any business context exists, so the lookup
-- runs with the owner's rights. The caller still has to compare the token's hash.

CREATE FUNCTION core.resolve_api_token(p_prefix text)
RETURNS TABLE (id bigint, organization_id bigint, token_hash text, scopes jsonb,
               created_by bigint, org_status text)
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = core, pg_temp
AS $$
    SELECT t.id, t.organization_id, t.token_hash, t.scopes, t.created_by, o.status
      FROM core.api_tokens t
      JOIN core.organizations o ON o.id = t.organization_id
     WHERE t.prefix = p_prefix
       AND t.revoked_at IS NULL
       AND (t.expires_at IS NULL OR t.expires_at > now())
     LIMIT 1
$$;

CREATE FUNCTION core.touch_api_token(p_id bigint) RETURNS void
LANGUAGE sql SECURITY DEFINER
SET search_path = core, pg_temp
AS $$
    UPDATE core.api_tokens SET last_used_at = now() WHERE id = p_id
$$;

REVOKE ALL ON FUNCTION core.resolve_api_token(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION core.resolve_api_token(text) TO ${APP_ROLE};
REVOKE ALL ON FUNCTION core.touch_api_token(bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION core.touch_api_token(bigint) TO ${APP_ROLE};
